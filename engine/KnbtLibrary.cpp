// libknbt is the engine's static core linked whole into one shared object; this file only
// gives the target a source of its own. The exported names are listed in knbt.map.
#include "engine/knbt.h"
