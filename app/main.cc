#include "app/tarnivo_app.h"

// The one application object; the program's start (main or WinMain) runs it.
CTarnivoApp theApp;
