#pragma once
// The names of a table of parser cases: the case's place and the letters
// and digits of its text. gtest's own names are the places alone, which the
// test discovery replaces with the printed case; a case of strings prints
// as its raw bytes, pointers included, so its name changed from one build
// to the next and could not be given to `ctest -R`.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kelno::cal::testing {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  constexpr std::size_t kLongest = 48;
  std::string name = "c" + std::to_string(info.index);
  bool gap = true;
  for (unsigned char ch : info.param.text) {
    if (name.size() >= kLongest) break;
    if (std::isalnum(ch) != 0) {
      if (gap) name.push_back('_');
      name.push_back(static_cast<char>(ch));
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

}  // namespace kelno::cal::testing
