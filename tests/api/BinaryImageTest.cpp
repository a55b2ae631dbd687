// The firmware image object: its interface map, its answers before any file
// is loaded, and its reference count.
#include "api/BinaryImage.h"

#include <gtest/gtest.h>

#include "foundation/Status.h"

namespace qel::api {
namespace {

// Create hands back an object whose count starts at zero, as the first AddRef returning 1 shows,
// so every test takes its own reference before using it.
BinaryImageObject* Create() {
    BinaryImageObject* image = nullptr;
    EXPECT_EQ(BinaryImageObject::CreateInstance(&image), 0);
    EXPECT_NE(image, nullptr);
    return image;
}

TEST(BinaryImage, AnswersItsOwnInterfaceOnly) {
    BinaryImageObject* image = Create();
    EXPECT_EQ(image->AddRef(), 1u);
    // Preset to a non-null value so the test proves that a refused query clears the out pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(image->QueryInterface(kIID_IkrSysFirmware, &out), fnd::kStatusNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(image->QueryInterface(kIID_IkrSysBinaryImage, &out), 0);
    EXPECT_EQ(out, static_cast<IkrSysBinaryImage*>(image));
    // Asking for IUnknown must give the same pointer as the image interface. Each successful query
    // also adds a reference: 1 from AddRef plus 2 from queries, so the Releases return 2, 1, 0.
    void* unknown = nullptr;
    EXPECT_EQ(image->QueryInterface(kIID_IUnknown, &unknown), 0);
    EXPECT_EQ(unknown, out);
    EXPECT_EQ(image->Release(), 2u);
    EXPECT_EQ(image->Release(), 1u);
    EXPECT_EQ(image->Release(), 0u);  // destroyed; the leak check sees it freed
}

TEST(BinaryImage, NullOutPointersAndAnImageNeverLoaded) {
    BinaryImageObject* image = Create();
    image->AddRef();
    uint32_t size = 99;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    EXPECT_EQ(image->GetSize(nullptr), fnd::kStatusPointer);
    EXPECT_EQ(image->GetData(nullptr), fnd::kStatusPointer);
    EXPECT_EQ(image->GetSize(&size), 0);
    EXPECT_EQ(image->GetData(&data), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    image->Release();
}

// Releasing an object that was never AddRef'd, with its count at zero, must end the process. The
// empty pattern accepts any message.
TEST(BinaryImageDeathTest, UnbalancedReleaseAborts) {
    EXPECT_DEATH(
        {
            BinaryImageObject* image = Create();
            image->Release();
        },
        "");
}

}  // namespace
}  // namespace qel::api
