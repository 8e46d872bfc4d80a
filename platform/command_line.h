// The command line as the runtime split it; element 0 is the program.
#pragma once

void SetArguments(int argc, char** argv);
int GetArgumentCount();
char** GetArgumentVector();
