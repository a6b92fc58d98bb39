#include "launcher/state.h"

LauncherState launcher_state;
