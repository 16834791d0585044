/*
 * Checks the errno text format, the order context() builds, and report() layouts for one, two and
 * three messages.
 */
#include "errorchain/error_chain.h"

#include <cerrno>

#include <gtest/gtest.h>

using errorchain::ErrorChain;

TEST(ErrorChain, OsErrorText) {
  // These strings assume a platform where EPIPE is 32 and EACCES is 13, with the C library's
  // English descriptions.
  EXPECT_EQ(errorchain::os_error_text(EPIPE), "Broken pipe (os error 32)");
  EXPECT_EQ(ErrorChain::from_errno(EACCES).message(), "Permission denied (os error 13)");
}

TEST(ErrorChain, ContextPutsNewestOutermost) {
  auto e = ErrorChain("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.join(), "outer: middle: inner");
}

TEST(ErrorChain, ReportLayouts) {
  EXPECT_EQ(ErrorChain("alone").report(), "Error: alone\n");
  EXPECT_EQ(ErrorChain("cause").context("top").report(), "Error: top\n\nCaused by:\n    cause\n");
  EXPECT_EQ(ErrorChain("c1").context("c0").context("top").report(),
            "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n");
}
