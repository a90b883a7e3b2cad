/*
 * Hands the process to Main::main, with runOrvolanApp for non-headless starts.
 */
#include "app/headless.h"
#include "app/views/orvolan_app.h"

int main(int argc, char** argv) { return orvolan::Main::main(argc, argv, orvolan::runOrvolanApp); }
