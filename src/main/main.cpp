// The program's entry point.
#include "main/app/program.hpp"

int main(int argc, char** argv) { vexa::app::run_program(argc, argv); }
