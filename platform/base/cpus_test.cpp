#include "platform/base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace pontrel::platform::base {
namespace {

// The count follows the affinity mask, not the machine: narrowed to one
// CPU it is 1, and widened back it is what the mask holds again.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  const unsigned all = UsableCpus();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&before)));

  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(UsableCpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(UsableCpus(), all);
}

}  // namespace
}  // namespace pontrel::platform::base
