#include "app/tarnivo_app.h"

// The one application object; the entry runs it.
CTarnivoApp theApp;
