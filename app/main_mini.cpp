/*
 * Runs the shared main with the mini layout and no program extras.
 */
#include "app/program.h"

int main(int argc, char** argv)
{
    return kalvex::runProgram(kalvex::kMiniLayout, {}, argc, argv);
}
