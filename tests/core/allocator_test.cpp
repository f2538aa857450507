// The binaries we link serve every C++ allocation from mimalloc, including
// the allocations the C++ runtime makes inside its own code.
#include <mimalloc.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifndef __SANITIZE_ADDRESS__
TEST(AllocatorTest, CppAllocationsComeFromMimalloc) {
  auto object = std::make_unique<std::array<char, 100>>();
  EXPECT_TRUE(mi_is_in_heap_region(object.get()));

  std::vector<int> numbers(1000);
  EXPECT_TRUE(mi_is_in_heap_region(numbers.data()));

  // Grown inside the runtime's own out-of-line code.
  std::string text(200, 'x');
  text.append(5000, 'y');
  EXPECT_TRUE(mi_is_in_heap_region(text.data()));

  std::ostringstream stream;
  for (int i = 0; i < 1000; ++i) stream << i;
  const std::string built = stream.str();
  EXPECT_TRUE(mi_is_in_heap_region(built.data()));
}
#endif

}  // namespace
