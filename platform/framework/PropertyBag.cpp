// Property bags: typed values by tag, with change tracking and faults.
#include "PropertyBag.h"

#include "Enumerators.h"

namespace qel::sim {

namespace {

// Answered only inside this library: gives the framework the bag's content.
constexpr fnd::Guid kIID_BagContent{0x7d3e5a10, 0x2c4b, 0x4e8f, {0x9b, 0x61, 0x50, 0x0a, 0xd2, 0x7c, 0x11, 0x3e}};

// Hands out a copy of the bag's tags taken at creation, so later changes to the bag do not show in
// it.
class EnumTags final : public ListEnumerator<api::IkrSysEnumTags, api::PropertyTag> {
public:
    explicit EnumTags(std::vector<api::PropertyTag> tags) noexcept : tags_(std::move(tags)) {}

protected:
    uint32_t Size() const noexcept override { return static_cast<uint32_t>(tags_.size()); }
    api::PropertyTag Make(uint32_t index) override { return tags_[index]; }
    // Tags are plain values, so nothing is freed when one is discarded.
    void Discard(api::PropertyTag) noexcept override {}

private:
    std::vector<api::PropertyTag> tags_;
};

// Both bag interfaces share this code. The entries and hint_ are guarded by lock_. Every getter
// and the tag enumeration consult Fault first, so a status the device model picks replaces the
// normal result. Setters never consult it.
template <typename Interface>
class Bag : public ComObject<Interface>, public BagContent {
public:
    Bag(std::shared_ptr<const DeviceModel> model, std::wstring itemUri, std::vector<BagEntry> entries)
        : model_(std::move(model)), uri_(std::move(itemUri)), entries_(std::move(entries)) {}

    int32_t QueryInterface(const fnd::Guid& iid, void** out) override {
        // Returns the content view without taking a reference, so ContentOf's result is borrowed
        // and lives only as long as the bag.
        if (out && iid == kIID_BagContent) {
            *out = static_cast<BagContent*>(this);
            return fnd::kStatusOk;
        }
        // The extended bag is a plain bag too.
        if (out && iid == api::kIID_IkrSysPropertyBag) {
            // Counted like any interface handed out by QueryInterface, so the caller releases it.
            this->AddRef();
            *out = static_cast<api::IkrSysPropertyBag*>(this);
            return fnd::kStatusOk;
        }
        return ComObject<Interface>::QueryInterface(iid, out);
    }

    // A copy made under the lock, so the caller can use it while the bag keeps changing.
    std::vector<BagEntry> Entries() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    const std::wstring& ItemUri() const noexcept override { return uri_; }
    // Only tags the bag already holds take the fresh value and type. New tags in `fresh` are
    // ignored, and changed flags stay as they were, so a refresh does not count as a client
    // change.
    void Refresh(const std::vector<BagEntry>& fresh) override {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& entry : fresh)
            for (auto& held : entries_)
                if (held.tag == entry.tag) held.value = entry.value;
    }

    int32_t EnumPropertyTags(api::IkrSysEnumTags** out) override {
        return Guarded([&] {
            if (!out) return fnd::kStatusPointer;
            *out = nullptr;
            // *out is already null here, so a fault leaves the caller without an enumerator.
            if (int32_t fault = Fault(L"EnumPropertyTags", nullptr)) return fault;
            std::vector<api::PropertyTag> tags;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (const auto& entry : entries_) tags.push_back(entry.tag);
            }
            *out = new EnumTags(std::move(tags));
            return fnd::kStatusOk;
        });
    }

    int32_t GetPropertyType(api::PropertyTag tag, api::PropertyTypeCode* type) override {
        if (!type) return fnd::kStatusPointer;
        *type = 0;
        // The fault check comes after zeroing *type, so a faulted call still leaves 0 there.
        if (int32_t fault = Fault(L"GetPropertyType", &tag)) return fault;
        // Locked even for this read because Find moves hint_.
        std::lock_guard<std::mutex> guard(lock_);
        const BagEntry* entry = Find(tag);
        if (!entry) return kStatusNoSuchProperty;
        *type = entry->value.type;
        return fnd::kStatusOk;
    }

    int32_t SetInteger1(api::PropertyTag tag, int32_t value) override {
        // Set replaces the whole value, so a setter may change a tag's type: after SetDouble on an
        // Integer1 tag, GetInteger1 returns kStatusTypeMismatch.
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeInteger1, v.integer = value; });
    }
    int32_t SetInteger2(api::PropertyTag tag, int32_t value) override {
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeInteger2, v.integer = value; });
    }
    int32_t SetUnsigned(api::PropertyTag tag, uint32_t value) override {
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeUnsigned, v.integer = value; });
    }
    int32_t SetDouble(api::PropertyTag tag, double value) override {
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeDouble, v.number = value; });
    }
    int32_t SetGuid(api::PropertyTag tag, fnd::Guid value) override {
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeGuid, v.guid = value; });
    }
    int32_t SetString(api::PropertyTag tag, const wchar_t* value) override {
        // A null string is refused before Set, so the bag is left untouched.
        if (!value) return fnd::kStatusPointer;
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeString, v.text = value; });
    }

    int32_t GetInteger1(api::PropertyTag tag, int32_t* value) override {
        // Integer1, Integer2 and Unsigned all live in the integer field; only the stored type code
        // tells them apart.
        return Get(L"GetInteger1", tag, api::kTypeInteger1, value,
                   [](const PropertyValue& v, int32_t* out) { *out = static_cast<int32_t>(v.integer); });
    }
    int32_t GetInteger2(api::PropertyTag tag, int32_t* value) override {
        return Get(L"GetInteger2", tag, api::kTypeInteger2, value,
                   [](const PropertyValue& v, int32_t* out) { *out = static_cast<int32_t>(v.integer); });
    }
    int32_t GetUnsigned(api::PropertyTag tag, uint32_t* value) override {
        return Get(L"GetUnsigned", tag, api::kTypeUnsigned, value,
                   [](const PropertyValue& v, uint32_t* out) { *out = static_cast<uint32_t>(v.integer); });
    }
    int32_t GetDouble(api::PropertyTag tag, double* value) override {
        return Get(L"GetDouble", tag, api::kTypeDouble, value,
                   [](const PropertyValue& v, double* out) { *out = v.number; });
    }
    int32_t GetGuid(api::PropertyTag tag, fnd::Guid* value) override {
        return Get(L"GetGuid", tag, api::kTypeGuid, value,
                   [](const PropertyValue& v, fnd::Guid* out) { *out = v.guid; });
    }
    int32_t GetString(api::PropertyTag tag, api::SysString* value) override {
        if (value) *value = nullptr;
        std::wstring text;
        // Reads into a local string so the SysString is allocated after the lock is released.
        // Because `text` is never null, a null `value` still runs the fault check and lookup and
        // only then returns kStatusPointer.
        int32_t status = Get(L"GetString", tag, api::kTypeString, &text,
                             [](const PropertyValue& v, std::wstring* out) { *out = v.text; });
        if (!value) return fnd::kStatusPointer;
        if (fnd::Failed(status)) return status;
        *value = api::SysStringAllocLen(text.data(), static_cast<uint32_t>(text.size()));
        // A failed allocation leaves *value null and reports out of memory.
        return *value ? fnd::kStatusOk : fnd::kStatusOutOfMemory;
    }
    int32_t GetDateTime(api::PropertyTag tag, api::DateTimeFields* value) override {
        if (value) *value = api::DateTimeFields{};
        api::AbsTime time;
        // Date-times are stored as kTypeTime, the same type as timestamps, and are converted to
        // local fields only after the lookup. A null `value` passes null to Get, which returns
        // kStatusPointer.
        int32_t status = Get(L"GetDateTime", tag, api::kTypeTime, value ? &time : nullptr,
                             [](const PropertyValue& v, api::AbsTime* out) { *out = v.time; });
        if (fnd::Failed(status)) return status;
        // A stored time that cannot be expressed in local fields gives kStatusTimeOutOfRange
        // instead of the value.
        if (!AbsTimeToLocalFields(time, value)) return kStatusTimeOutOfRange;
        return fnd::kStatusOk;
    }

protected:
    int32_t Fault(const wchar_t* operation, const api::PropertyTag* tag) const noexcept {
        // An empty item URI is passed as null; a nonzero result is the status the caller returns
        // in place of its normal work.
        return model_->Fault(operation, uri_.empty() ? nullptr : uri_.c_str(), nullptr, tag);
    }

    // Clients read a bag in the order it lists its tags, type then value:
    // the search starts where the last one ended, so reading a whole bag
    // costs one look per property, not one pass over the bag.
    const BagEntry* Find(api::PropertyTag tag) const noexcept {
        const size_t count = entries_.size();
        for (size_t i = 0; i < count; ++i) {
            // Example: with tags [A, B, C] and hint_ at B, looking up B again hits on the first
            // look, C on the second, and A wraps round on the third. An empty bag skips the loop,
            // so there is no modulo by zero.
            const size_t at = (hint_ + i) % count;
            if (entries_[at].tag == tag) {
                hint_ = at;
                return &entries_[at];
            }
        }
        return nullptr;
    }

    template <typename Assign>
    int32_t Set(api::PropertyTag tag, Assign assign) {
        return Guarded([&] {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& entry : entries_) {
                if (entry.tag != tag) continue;
                // Reset before assigning, so fields of the old type do not linger in the value.
                entry.value = PropertyValue{};
                assign(entry.value);
                entry.changed = true;
                return fnd::kStatusOk;
            }
            // An unknown tag is appended and counts as changed like any set value.
            BagEntry entry;
            entry.tag = tag;
            assign(entry.value);
            entry.changed = true;
            entries_.push_back(std::move(entry));
            return fnd::kStatusOk;
        });
    }

    template <typename T, typename Read>
    int32_t Get(const wchar_t* operation, api::PropertyTag tag, api::PropertyTypeCode type, T* out, Read read) {
        // *out is zeroed and Fault consulted before the lookup, so any failure leaves a default
        // value.
        if (!out) return fnd::kStatusPointer;
        *out = T{};
        if (int32_t fault = Fault(operation, &tag)) return fault;
        return Guarded([&] {
            std::lock_guard<std::mutex> guard(lock_);
            const BagEntry* entry = Find(tag);
            if (!entry) return kStatusNoSuchProperty;
            // A value of another type is never converted.
            if (entry->value.type != type) return kStatusTypeMismatch;
            read(entry->value, out);
            return fnd::kStatusOk;
        });
    }

    std::shared_ptr<const DeviceModel> model_;
    const std::wstring uri_;
    mutable std::mutex lock_;
    std::vector<BagEntry> entries_;
    mutable size_t hint_ = 0;  // under lock_
};

// Change tracking and timestamps: the legacy bag never exposes them.
class BagEx final : public Bag<api::IkrSysPropertyBagEx> {
public:
    using Bag::Bag;

    int32_t ResetChangeTracking() override {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& entry : entries_) entry.changed = false;
        return fnd::kStatusOk;
    }
    int32_t GetTimestamp(api::PropertyTag tag, api::AbsTime* value) override {
        // Timestamps share kTypeTime with date-times, so a tag set by SetTimestamp is also
        // readable with GetDateTime.
        return Get(L"GetTimestamp", tag, api::kTypeTime, value,
                   [](const PropertyValue& v, api::AbsTime* out) { *out = v.time; });
    }
    int32_t SetTimestamp(api::PropertyTag tag, const api::AbsTime* value) override {
        if (!value) return fnd::kStatusPointer;
        return Set(tag, [&](PropertyValue& v) { v.type = api::kTypeTime, v.time = *value; });
    }
};

}  // namespace

BagContent* ContentOf(api::IkrSysPropertyBag* bag) noexcept {
    // Null for a null bag or one whose QueryInterface refuses kIID_BagContent. The pointer is not
    // counted, so it must not be released.
    if (!bag) return nullptr;
    void* content = nullptr;
    if (fnd::Failed(bag->QueryInterface(kIID_BagContent, &content))) return nullptr;
    return static_cast<BagContent*>(content);
}

api::IkrSysPropertyBag* MakeBag(std::shared_ptr<const DeviceModel> model, std::wstring itemUri, bool legacy,
                                std::vector<BagEntry> entries) {
    // A legacy bag lacks the change tracking and timestamp methods of BagEx.
    if (legacy) return new Bag<api::IkrSysPropertyBag>(std::move(model), std::move(itemUri), std::move(entries));
    return new BagEx(std::move(model), std::move(itemUri), std::move(entries));
}

}  // namespace qel::sim
