// GUID text: the registry form both ways, and every malformed text refused
// with its line.
#include "foundation/Guid.h"

#include <gtest/gtest.h>

#include <utility>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd {
namespace {

TEST(Guid, ReadsAndWritesTheRegistryFormAndRefusesAnyOther) {
    const std::wstring good = L"{12345678-9ABC-DEF0-0123-456789ABCDEF}";
    const Guid sample = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(sample.ToString(), good.c_str());
    EXPECT_EQ(Guid::FromString(WString(L"{12345678-9abc-dEF0-0123-456789abcDEF}")), sample);
    // Wrong lengths; then at each position what does not belong there: a digit
    // in the punctuation, punctuation and near-digits among the digits.
    std::vector<std::pair<std::wstring, int32_t>> bad = {{good.substr(0, 37), 224}, {good + L"0", 224}};
    for (size_t pos = 0; pos < good.size(); ++pos) {
        const bool hex = std::wstring(L"{}-").find(good[pos]) == std::wstring::npos;
        for (wchar_t c : {L'/', L':', L'@', L'G', L'`', L'g', L'-', L'{', L'}', L'\0', L'0', L'\xFF10', L'\x10030'}) {
            if (c == good[pos] || (hex && c == L'0')) continue;
            bad.emplace_back(good.substr(0, pos) + c + good.substr(pos + 1), 247);
        }
    }
    for (const auto& [text, line] : bad) {
        const WString wide(text.data(), static_cast<uint32_t>(text.size()));
        auto e = testing::ThrownBy<exception::BadGuidString>([&] { Guid::FromString(wide); });
        ASSERT_TRUE(e) << testing::S(wide);
        EXPECT_STREQ(e->File(), "Guid");
        EXPECT_EQ(e->Line(), line);
    }
}

}  // namespace
}  // namespace qel::fnd
