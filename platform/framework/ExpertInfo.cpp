// The queries about one installed system expert.
#include "ExpertInfo.h"

#include <string>

namespace qel::sim {

namespace {

/// The fault the model sets for `operation` on this expert, clearing `out`.
template <typename T>
int32_t Fault(const DeviceModel& model, const wchar_t* operation, const ExpertRecord& record, T* out) {
    // The output is cleared before the fault check, so every caller's out-parameter is already
    // zeroed when it returns early on a fault or on its own null check.
    if (out) *out = T{};
    // When the model sets no faults at all, the name is never built and the operation goes ahead
    // with kStatusOk.
    if (!model.HasFaults()) return fnd::kStatusOk;
    return Guarded([&] {
        // The name is copied by its length rather than read as terminated text, so the model sees
        // exactly Length() characters.
        std::wstring name(record.programmaticName.Data(), record.programmaticName.Length());
        return model.Fault(operation, nullptr, &name);
    });
}

}  // namespace

int32_t ExpertInfo::GetProductID(fnd::Guid* id) {
    // The fault check comes before the null check, so a set fault is reported even when id is
    // null.
    if (int32_t fault = Fault(*model_, L"GetProductID", record_, id)) return fault;
    if (!id) return fnd::kStatusPointer;
    *id = record_.productId;
    return fnd::kStatusOk;
}

int32_t ExpertInfo::GetProductDisplayName(api::SysString* name) {
    if (int32_t fault = Fault(*model_, L"GetProductDisplayName", record_, name)) return fault;
    return HandOutText(record_.displayName, name);
}

int32_t ExpertInfo::GetProductVersion(api::SysString* version) {
    if (int32_t fault = Fault(*model_, L"GetProductVersion", record_, version)) return fault;
    return HandOutText(record_.version, version);
}

int32_t ExpertInfo::GetProgrammaticName(api::SysString* name) {
    if (int32_t fault = Fault(*model_, L"GetProgrammaticName", record_, name)) return fault;
    return HandOutText(record_.programmaticName, name);
}

}  // namespace qel::sim
