// The main of every test program: GoogleTest's own, after making sure that nothing the
// tests start outlives the program.
#include <gtest/gtest.h>

#include "testing/testing.h"

int main(int argc, char** argv) {
    kbo::testing::end_started_processes_with_this_program();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
