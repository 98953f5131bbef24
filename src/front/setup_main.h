// The run of a setup file, from its options to its command's status.
#ifndef KARVEX_SETUP_MAIN_H
#define KARVEX_SETUP_MAIN_H

int setup_main(int argc, char **argv);

#endif
