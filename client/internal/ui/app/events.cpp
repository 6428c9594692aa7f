// The broadcasts have no code of their own: the meta-object compiler writes their signals.
#include "client/internal/ui/app/events.h"
