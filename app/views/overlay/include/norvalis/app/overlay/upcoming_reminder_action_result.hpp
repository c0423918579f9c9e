#pragma once

// How a reminder's start of a recording ended, as the calendar reminder and
// the detected-meeting prompt both report it. Declared once here, where both
// owners of the overlay's meeting-soon presentation can reach it.

namespace norvalis::app::overlay {

enum class UpcomingAutoRecordNotificationActionResult { cancelled, started, notReady, failed };

}  // namespace norvalis::app::overlay
