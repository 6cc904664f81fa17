// For a program that compiles the HAL tests' server from its source instead of linking
// dml_testing: the one recording server of the tests.
#include "../testing/recording_server.cpp"  // NOLINT(bugprone-suspicious-include)
