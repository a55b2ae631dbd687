// Delivery of the device's change notifications.
#include "Notifier.h"

#include <memory>
#include <new>

#include "Enumerators.h"

namespace qel::sim {

// Sets stopping_ under the lock so the delivery thread sees it at its next wait; notices still
// queued are then dropped, not delivered.
Notifier::~Notifier() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before the handler is released, so no call to it can still be running when its
    // reference goes.
    if (thread_.joinable()) thread_.join();
    if (handler_) handler_->Release();
}

void Notifier::Install(api::IkrSysNotificationHandler* handler) {
    // The new handler's reference is taken before the lock and the old one dropped after it, so no
    // Release runs while lock_ is held.
    if (handler) handler->AddRef();
    api::IkrSysNotificationHandler* replaced = nullptr;
    {
        std::unique_lock<std::mutex> guard(lock_);
        replaced = handler_;
        handler_ = handler;
        if (!handler) queue_.clear();
        if (handler && !thread_.joinable()) thread_ = std::thread([this] { Deliver(); });
        // Waiting on the delivery thread itself would never end, since calling_ clears only after
        // the running call returns.
        if (std::this_thread::get_id() != thread_.get_id()) idle_.wait(guard, [this] { return !calling_; });
    }
    if (replaced) replaced->Release();
}

void Notifier::Post(uint32_t reason, std::vector<std::wstring> uris) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!handler_) return;
        if (queue_.size() == kMaxQueued) queue_.pop_front();
        queue_.push_back(Notice{reason, std::move(uris)});
    }
    wake_.notify_one();
}

void Notifier::Deliver() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || (!queue_.empty() && handler_); });
        if (stopping_) return;
        Notice notice = std::move(queue_.front());
        queue_.pop_front();
        // The call holds its own reference, so an Install that replaces the handler mid-call
        // cannot release it under the call.
        api::IkrSysNotificationHandler* handler = handler_;
        handler->AddRef();
        calling_ = true;
        guard.unlock();
        // Out of memory loses this one notice, never the delivery thread.
        try {
            std::unique_ptr<EnumUris, void (*)(EnumUris*)> items(new EnumUris(std::move(notice.uris)),
                                                                 [](EnumUris* e) { e->Release(); });
            handler->OnNotify(0, notice.reason, items.get());
        } catch (const std::bad_alloc&) {
        }
        handler->Release();
        guard.lock();
        calling_ = false;
        idle_.notify_all();
    }
}

}  // namespace qel::sim
