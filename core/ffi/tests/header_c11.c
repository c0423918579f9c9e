/* The header must stay plain C11: this file only has to compile as C. */
#include <norvalis/ffi/norvalis_core.h>

_Static_assert(sizeof(CalendarReminderWindow) == 24, "two 64-bit values then two bytes, padded");
