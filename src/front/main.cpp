/*
 * Resets G, then returns what dorvel makes of the arguments.
 */
#include "front/run_state.h"

int main(int argc, char **argv)
{
    globalsCtor();
    return dorvel(argc, argv);
}
