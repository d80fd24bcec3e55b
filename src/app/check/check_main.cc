#include "app/check/check.h"

int main(int argc, char** argv) { return agent::app::check::CheckMain(argc, argv); }
