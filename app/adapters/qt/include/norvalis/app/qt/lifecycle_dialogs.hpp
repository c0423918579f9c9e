#pragma once

// The Qt Widgets forms of the permissions window and the storage-recovery
// alert (`norvalis::app::ports::PermissionsWindowView`, `norvalis::app::ports::StorageRecoveryAlertView`).
// Each is a parentless dialog shown with `QDialog::open()`: it never runs a
// nested event loop and blocks no other window. They need a QApplication
// (not only a QGuiApplication) and run on its thread; without a display the
// application makes neither.
//
// Escape and the window manager's close button are the cancel action (the
// permissions window) or not now (the alert); the dialog stays up until its
// view is destroyed. Destroying the view hides the dialog at once and
// deletes it on a later turn of the event loop, so a view may be destroyed
// from inside one of its own actions; no action fires after that. Enter
// never presses the alert's reset button: not now is its default button.
//
// Widgets carry object names for tests and accessibility tools: "title",
// "message", "busy", "cancel", the rows "microphone" and "systemAudio" with
// "<row>-title", "<row>-status" and "<row>-detail"; "acknowledgment",
// "status", "reset", "keep-trying" and "not-now".
//
// `makeAlertPresenter` gives the application's alerts (`norvalis::app::ports::AlertPresenter`):
// each `present` opens one parentless warning message box with `open()`,
// the alert's message as its text and title, its informative text below and
// its buttons in order, and answers when the box closes: 1000 for the first
// button, 1001 for the second and so on. The first button is the default;
// Escape, the close button and a box that goes without an answer (the
// application quitting) answer the first button, as every alert of the
// application offers cancel there. The box is named "alert", its buttons
// "alert-button-<index>" from 0.

#include <memory>

#include "norvalis/app/ports/alerts.hpp"
#include "norvalis/app/ports/permissions_window_view.hpp"
#include "norvalis/app/ports/storage_recovery_alert_view.hpp"

namespace norvalis::app::qt {

std::unique_ptr<ports::PermissionsWindowView> makePermissionsWindow(ports::PermissionsWindowView::Actions actions);
std::unique_ptr<ports::StorageRecoveryAlertView> makeStorageRecoveryAlert(
    ports::StorageRecoveryAlertView::Actions actions);
std::shared_ptr<ports::AlertPresenter> makeAlertPresenter();

}  // namespace norvalis::app::qt
