/*
 * Checks that a run with an empty argument list yields status 255.
 */
#include "harness.h"

#include <gtest/gtest.h>

TEST(Smoke, NoArguments)
{
    harness::Workspace ws;
    auto r = ws.run({});
    EXPECT_EQ(r.status, 255);
}
