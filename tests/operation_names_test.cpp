// The filter and kind names that the Python and TypeScript type stubs spell
// out by hand are those of the library's table, in its order (the tool's help
// and the modules' lists are made from the table itself).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rules/operation_rules.h"

namespace {

std::string source_file(const std::string& relative) {
  const char* root = std::getenv("KELVOIMG_TEST_SOURCE_DIR");
  if (!root) return "";
  std::ifstream in(std::string(root) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The quoted words (' or ") from `start` up to the first `end` after it.
std::vector<std::string> quoted_after(const std::string& text, const std::string& start,
                                      const std::string& end) {
  std::vector<std::string> words;
  const size_t from = text.find(start);
  if (from == std::string::npos) return words;
  const size_t to = text.find(end, from + start.size());
  for (size_t i = from + start.size(); i < to && i < text.size(); ++i) {
    if (text[i] != '\'' && text[i] != '"') continue;
    const size_t close = text.find(text[i], i + 1);
    words.push_back(text.substr(i + 1, close - i - 1));
    i = close;
  }
  return words;
}

std::vector<std::string> filter_names() {
  std::vector<std::string> names;
  for (const auto& f : kelvo::detail::kFilterNames) names.push_back(f.name);
  return names;
}

std::vector<std::string> kind_names() {
  std::vector<std::string> names;
  for (const auto& k : kelvo::detail::kDerivKindNames) names.push_back(k.name);
  return names;
}

TEST(OperationNames, TypeStubsNameTheTablesFiltersAndKinds) {
  struct Stub {
    const char* file;
    const char* filters;  // where the filter names start
    const char* kinds;
    const char* end;      // what ends each list
  };
  const Stub stubs[] = {
      {"python/kelvoimg/__init__.pyi", "FilterName = Literal[", "DerivKind = Literal[", "]"},
      {"web/index.d.ts", "export type FilterName =", "export type DerivKind =", ";"},
  };
  for (const Stub& stub : stubs) {
    SCOPED_TRACE(stub.file);
    const std::string text = source_file(stub.file);
    if (text.empty()) GTEST_SKIP() << "the sources are not at hand";
    EXPECT_EQ(filter_names(), quoted_after(text, stub.filters, stub.end));
    EXPECT_EQ(kind_names(), quoted_after(text, stub.kinds, stub.end));
  }
}

TEST(OperationNames, EveryFilterAndNoOtherValueHasAName) {
  EXPECT_EQ(kelvo::detail::kFilterNameCount, 11);
  for (const auto& f : kelvo::detail::kFilterNames) {
    EXPECT_EQ(nullptr, kelvo::detail::filter_refusal(f.filter)) << f.name;
    EXPECT_NE(std::string(f.group), "");
  }
  for (const auto& k : kelvo::detail::kDerivKindNames) {
    EXPECT_EQ(nullptr, kelvo::detail::deriv_refusal(k.kind, 1, 1)) << k.name;
    EXPECT_NE(std::string(k.meaning), "");
  }
  EXPECT_NE(nullptr, kelvo::detail::deriv_refusal(4, 1, 1));
}

}  // namespace
