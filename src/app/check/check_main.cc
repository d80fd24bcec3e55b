#include "app/check/check.h"
#include "platform/native_text.h"

int main(int argc, char** argv) { return agent::app::check::CheckMain(agent::platform::ProgramArguments(argc, argv)); }
