/*
 * Pins the text vpc_version() returns, compared by content and not by pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmora_pades_core.h"

TEST(LibraryVersion, AnswersItsVersionText) { EXPECT_EQ(std::string(vpc_version()), "0.1.13"); }
