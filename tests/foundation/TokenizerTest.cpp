// Splitting texts at delimiter sets: which tokens come out, and in which
// order, for the shapes callers pass.
#include "foundation/Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::fnd {
namespace {

// Tokens are copied with their explicit length, so embedded NULs survive, and they are put in
// std::wstring so that gtest can print a differing vector.
std::vector<std::wstring> Split(const WString& text, const WString& delimiters) {
    Tokenizer tokenizer(text, delimiters);
    std::vector<std::wstring> tokens;
    while (tokenizer.HasMoreTokens()) {
        WString token = tokenizer.NextToken();
        tokens.emplace_back(token.CStr(), token.Length());
        if (tokens.size() > 100) break;  // a tokenizer that never ends fails below, not here
    }
    return tokens;
}

// One input text, its delimiter set, and the tokens expected from it in order.
struct SplitCase {
    const wchar_t* text;
    const wchar_t* delimiters;
    std::vector<std::wstring> tokens;
};

// Leading, trailing and repeated delimiters must never produce empty tokens, and each character of
// the set delimits on its own, as ",;" shows; an empty set returns the whole text as one token.
TEST(Tokenizer, SkipsLeadingAndRepeatedDelimiters) {
    const SplitCase kCases[] = {
        {L"/a//b/", L"/", {L"a", L"b"}},
        {L"////", L"/", {}},
        {L"", L"/", {}},
        {L"abc", L"/", {L"abc"}},
        {L"abc", L"", {L"abc"}},
        {L"a", L"a", {}},
        {L"/usr/local//lib", L"/", {L"usr", L"local", L"lib"}},
        {L"a,b;c", L",;", {L"a", L"b", L"c"}},
        {L" ,;a ; b,, ", L" ,;", {L"a", L"b"}},
        {L"en-US, de;q=0.8", L", ", {L"en-US", L"de;q=0.8"}},
        {L"x\u00e9y\u00e9\u00e9z", L"\u00e9", {L"x", L"y", L"z"}},
    };
    for (const SplitCase& c : kCases) {
        EXPECT_EQ(Split(WString(c.text), WString(c.delimiters)), c.tokens) << c.text << " at " << c.delimiters;
    }
}

// Once the last token is taken, NextToken must return empty text and HasMoreTokens must stay
// false; the trailing "/" of "/only/" yields no further token.
TEST(Tokenizer, NextTokenWhenNoneRemainsIsEmpty) {
    Tokenizer tokenizer(WString(L"/only/"), WString(L"/"));
    ASSERT_TRUE(tokenizer.HasMoreTokens());
    EXPECT_EQ(tokenizer.NextToken(), L"only");
    EXPECT_FALSE(tokenizer.HasMoreTokens());
    EXPECT_TRUE(tokenizer.NextToken().IsEmpty());
    EXPECT_FALSE(tokenizer.HasMoreTokens());

    // A text made only of delimiters has no tokens from the start.
    Tokenizer delimitersOnly(WString(L"::"), WString(L":"));
    EXPECT_FALSE(delimitersOnly.HasMoreTokens());
    EXPECT_TRUE(delimitersOnly.NextToken().IsEmpty());
}

TEST(Tokenizer, DelimiterCanBeNul) {
    // Explicit lengths keep the embedded NULs in both the text and the one-character delimiter
    // set.
    WString text(L"a\0b\0\0c", 6);
    WString nul(L"\0", 1);
    EXPECT_EQ(Split(text, nul), (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

// After construction, the text and delimiters are reassigned; the tokens must still come from the
// original "one two" split at spaces.
TEST(Tokenizer, WorksOnItsOwnCopies) {
    WString text(L"one two");
    WString delimiters(L" ");
    Tokenizer tokenizer(text, delimiters);
    text = L"changed";
    delimiters = L"n";
    EXPECT_EQ(tokenizer.NextToken(), L"one");
    EXPECT_EQ(tokenizer.NextToken(), L"two");
    EXPECT_FALSE(tokenizer.HasMoreTokens());
}

}  // namespace
}  // namespace qel::fnd
