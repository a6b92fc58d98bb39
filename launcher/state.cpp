#include "state.h"

LauncherState launcher_state;
