/*
 * Passes the process's arguments to the launch code unchanged.
 */
#include "application_launch.hpp"

// Returns only without a configuration folder (status 1); a finished main loop ends in `_exit`.
int main(int argc, char** argv) { return norvalis::app::main::runVelmoraNorvalis(argc, argv); }
