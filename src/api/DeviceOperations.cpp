// The operations on the device as a whole: firmware, reset, diagnostics.
#include <cstdint>
#include <new>

#include "api/BinaryImage.h"
#include "api/ComPtr.h"
#include "api/Operations.h"
#include "api/PropertyBagCodec.h"
#include "foundation/Exception.h"
#include "foundation/IntegerText.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"
#include "xml/Serializers.h"

namespace qel::api {

namespace {

const WString& Required(const OperationContext& context, const wchar_t* name) {
    return *GetRequestVariable(context.args, name, true);
}

// The argument is read as base 16, so "1F" gives 31; whatever StringToInteger throws on bad text
// reaches the dispatcher.
uint32_t RequiredHex(const OperationContext& context, const wchar_t* name) {
    return fnd::StringToInteger<uint32_t>(Required(context, name), 16);
}

// A framework without the interface has nothing to run the operation on; its
// answer to the query is the operation's failure.
template <typename Interface>
ComPtr<Interface> Query(IkrSysFramework* framework, const Guid& iid) {
    ComPtr<Interface> result;
    fnd::ThrowingStatus status;
    // Assigning to the status holder throws a failed query, and the check below also turns a
    // success that left the pointer null into kStatusNoInterface.
    status = framework->QueryInterface(iid, result.OutVoid());
    if (!result) throw static_cast<long>(fnd::kStatusNoInterface);
    return result;
}

ComPtr<IkrSysFirmware> Firmware(const OperationContext& context) {
    return Query<IkrSysFirmware>(context.framework, kIID_IkrSysFirmware);
}

ComPtr<IkrSysDiagnostics> Diagnostics(const OperationContext& context) {
    return Query<IkrSysDiagnostics>(context.framework, kIID_IkrSysDiagnostics);
}

// Used whether or not the framework call succeeded, so a failed operation still reports the
// framework's detail text.
void WriteDetail(OperationContext& context, const SysStringHolder& detail) {
    xml::WriteDetailedResult(detail.Get(), context.locator, context.fragment, &context.debugText);
}

}  // namespace

int32_t CheckFirmwareStatus(OperationContext& context) {
    ComPtr<IkrSysFirmware> firmware = Firmware(context);
    uint32_t state = 0;
    uint32_t percent = 0;
    uint32_t requiresRestart = 0;
    SysStringHolder version;
    const int32_t status =
        firmware->CheckFirmwareStatus(context.locator.CStr(), &state, &percent, &requiresRestart, version.Out());
    // Success includes positive values such as 1; on failure nothing is written and the raw status
    // goes back for the dispatcher's holder to throw.
    if (status >= 0) {
        xml::XmlElement result;
        result.openChild(context.fragment, "CheckFirmwareResult");
        // Numbers go out as hex, the same base the operations read their numeric arguments in.
        result.writeHexAttribute("state", state);
        result.writeHexAttribute("percentComplete", percent);
        result.writeHexAttribute("requiresRestart", requiresRestart);
        result.writeAttribute("firmwareVersion", version.Get());
        result.close();
    }
    return status;
}

int32_t BeginFirmwareChange(OperationContext& context) {
    // Arguments are all read before the interface is queried, so a missing or malformed argument
    // fails without touching the framework.
    const uint32_t stopTasks = RequiredHex(context, L"StopTasks");
    const uint32_t imageLength = RequiredHex(context, L"ImageLength");
    ComPtr<IkrSysFirmware> firmware = Firmware(context);
    SysStringHolder detail;
    const int32_t status = firmware->BeginFirmwareChange(context.locator.CStr(), stopTasks, imageLength, detail.Out());
    WriteDetail(context, detail);
    return status;
}

int32_t UpdateFirmwareVersion(OperationContext& context) {
    const WString& token = Required(context, L"RequestToken");
    const uint32_t overwrite = RequiredHex(context, L"Overwrite");
    const WString& version = Required(context, L"FirmwareVersion");
    ComPtr<IkrSysFirmware> firmware = Firmware(context);
    return firmware->UpdateFirmwareVersion(context.locator.CStr(), token.CStr(), overwrite, version.CStr());
}

int32_t UpdateFirmwareImage(OperationContext& context) {
    const WString& token = Required(context, L"RequestToken");
    const uint32_t overwrite = RequiredHex(context, L"Overwrite");
    const WString& localFile = Required(context, L"FormAttachedLocalFilename");
    const WString& clientFile = Required(context, L"FormAttachedClientFilename");
    ComPtr<IkrSysFirmware> firmware = Firmware(context);
    // Only mapping failures and allocation failures are turned into statuses here; a thrown status
    // from CreateInstance or anything else passes through to the dispatcher.
    try {
        BinaryImageObject* created = nullptr;
        fnd::ThrowingStatus status;
        // A failed creation throws from the holder, so created is never null on the next line.
        status = BinaryImageObject::CreateInstance(&created);
        // Objects are created with a count of 0, so this takes the first reference before the
        // image is handed on.
        created->AddRef();
        ComPtr<BinaryImageObject> image(created);
        // The object is already held by image when Load throws, e.g. for a file too large for a
        // 32-bit size, which arrives as std::bad_alloc.
        image->Load(localFile);
        return firmware->UpdateFirmwareImage(context.locator.CStr(), token.CStr(), overwrite, clientFile.CStr(),
                                             image.Get());
    } catch (const fnd::osdep::OSException&) {
        // An upload that cannot be opened or mapped is reported as a bad upload rather than a
        // general failure.
        return fnd::kStatusBadUpload;
    } catch (const std::bad_alloc&) {
        return fnd::kStatusOutOfMemory;
    }
}

int32_t EraseFirmware(OperationContext& context) {
    const WString& token = Required(context, L"RequestToken");
    ComPtr<IkrSysFirmware> firmware = Firmware(context);
    fnd::ThrowingStatus status;
    // Unlike the other operations, the status passes through the holder here, so a failure throws
    // from this function instead of being returned.
    status = firmware->EraseFirmware(context.locator.CStr(), token.CStr());
    return status;
}

int32_t PerformDeviceReset(OperationContext& context) {
    const uint32_t mode = RequiredHex(context, L"DiagnosticMode");
    ComPtr<IkrSysDiagnostics> diagnostics = Diagnostics(context);
    return diagnostics->Reset(context.locator.CStr(), mode);
}

int32_t DiagnosticSelfTest(OperationContext& context) {
    const uint32_t mode = RequiredHex(context, L"DiagnosticMode");
    ComPtr<IkrSysDiagnostics> diagnostics = Diagnostics(context);
    SysStringHolder detail;
    const int32_t status = diagnostics->SelfTest(context.locator.CStr(), mode, detail.Out());
    WriteDetail(context, detail);
    return status;
}

// Takes no arguments besides the locator.
int32_t DiagnosticSelfCalibrate(OperationContext& context) {
    ComPtr<IkrSysDiagnostics> diagnostics = Diagnostics(context);
    SysStringHolder detail;
    const int32_t status = diagnostics->SelfCalibrate(context.locator.CStr(), detail.Out());
    WriteDetail(context, detail);
    return status;
}

}  // namespace qel::api
