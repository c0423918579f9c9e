// The permissions window and the storage-recovery alert as Qt Widgets
// dialogs: they show what their content says and report the user's presses.

#include "norvalis/app/qt/lifecycle_dialogs.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::qt {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// A dialog whose Escape and close button run one action instead of closing:
// the owner decides when the dialog goes.
class ActionDialog final : public QDialog {
public:
    std::function<void()> onReject;

    // QDialog calls this for Escape and, from its close event, for the close button. The base
    // version is not called, so the dialog stays visible.
    void reject() override {
        // A copy: the action may destroy the view, which clears `onReject`.
        const auto action = onReject;
        if (action) action();
    }
};

// Runs an action of a view that may be gone by then.
template <class... Args>
void fire(const QPointer<ActionDialog>& dialog, const std::function<void(Args...)>& action, Args... args) {
    // A press that arrives after `dispose` is dropped here: the dialog is hidden at once, even
    // though it is deleted later.
    if (!dialog || !dialog->isVisible() || !action) return;
    // The copy keeps the function alive while it runs, even if the action destroys whatever holds
    // the original.
    const auto copy = action;
    copy(args...);
}

void dispose(QPointer<ActionDialog>& dialog) {
    if (!dialog) return;
    // Cleared before hiding, so nothing that happens on the way out can reach the owner.
    dialog->onReject = nullptr;
    dialog->hide();
    // The view may be destroyed from inside a button's click handler, where deleting the dialog at
    // once would free the button while it is still emitting.
    dialog->deleteLater();
    dialog.clear();
}

QLabel* label(QWidget* parent, const char* name, bool wrap) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(wrap);
    // Content is shown literally; with automatic format detection, text that looks like markup
    // would be rendered as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

void setBold(QLabel* l, bool bold, double scale = 1.0) {
    QFont f = l->font();
    f.setBold(bold);
    // Scales the application's default size, not the label's current one, so repeated calls do not
    // add up: with a 10 point default, 1.2 gives 12 every time. A scale of 1.0 leaves the size
    // alone.
    if (scale != 1.0) f.setPointSizeF(QFont().pointSizeF() * scale);
    l->setFont(f);
}

// Shown without a nested event loop, in front, and (when asked) in the
// middle of the primary screen.
void showDialog(QDialog& dialog, bool centred) {
    // Sized first, because the centring below depends on the frame's final size.
    dialog.adjustSize();
    if (centred) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = dialog.frameGeometry();
            // The available area leaves out space reserved by desktop panels. Without a primary
            // screen the dialog stays where it is.
            frame.moveCenter(screen->availableGeometry().center());
            dialog.move(frame.topLeft());
        }
    }
    dialog.open();
    // These also bring forward a dialog that is already open when its view is shown again.
    dialog.raise();
    dialog.activateWindow();
}

class QtPermissionsWindow final : public ports::PermissionsWindowView {
public:
    explicit QtPermissionsWindow(ports::PermissionsWindowView::Actions actions) : actions_(std::move(actions)) {
        // Without a parent no other widget deletes the dialog; the view's destructor does it
        // through `dispose`.
        dialog_ = new ActionDialog();
        dialog_->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog_->setMinimumWidth(420);
        // The handlers capture this guarded pointer and a copy of the action, never the view
        // itself, so a late signal cannot touch a destroyed view.
        const QPointer<ActionDialog> dialog = dialog_;
        auto cancel = actions_.cancel;
        dialog_->onReject = [dialog, cancel] { fire(dialog, cancel); };

        auto* layout = new QVBoxLayout(dialog_);
        title_ = label(dialog_, "title", true);
        setBold(title_, true, 1.2);
        layout->addWidget(title_);
        // The order matters: index 0 and 1 here match `rows_` and the rows of the content that
        // `render` receives.
        const std::array<const char*, 2> names = {"microphone", "systemAudio"};
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            auto* box = new QWidget(dialog_);
            box->setObjectName(QString::fromLatin1(names[i]));
            auto* column = new QVBoxLayout(box);
            column->setContentsMargins(0, 6, 0, 6);
            auto* line = new QHBoxLayout();
            const std::string base = names[i];
            rows_[i].title = label(box, (base + "-title").c_str(), false);
            rows_[i].status = label(box, (base + "-status").c_str(), false);
            rows_[i].detail = label(box, (base + "-detail").c_str(), true);
            line->addWidget(rows_[i].title);
            line->addStretch(1);
            line->addWidget(rows_[i].status);
            column->addLayout(line);
            column->addWidget(rows_[i].detail);
            layout->addWidget(box);
        }
        message_ = label(dialog_, "message", true);
        layout->addWidget(message_);
        busy_ = new QProgressBar(dialog_);
        busy_->setObjectName(QStringLiteral("busy"));
        // An empty range makes the bar show continuous activity instead of a percentage.
        busy_->setRange(0, 0);
        busy_->setTextVisible(false);
        busy_->setMaximumHeight(6);
        layout->addWidget(busy_);
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        cancelButton_ = new QPushButton(dialog_);
        cancelButton_->setObjectName(QStringLiteral("cancel"));
        // Enter therefore cancels, as Escape does.
        cancelButton_->setDefault(true);
        // With the dialog as context the connection ends with it. The button and `reject` share
        // the same guarded path.
        QObject::connect(cancelButton_, &QPushButton::clicked, dialog_, [dialog, cancel] { fire(dialog, cancel); });
        buttons->addWidget(cancelButton_);
        layout->addLayout(buttons);
    }

    ~QtPermissionsWindow() override { dispose(dialog_); }

    void render(const ports::PermissionsWindowContent& content) override {
        // The labels and buttons are children of the dialog, so their plain pointers are good only
        // while it exists.
        if (!dialog_) return;
        dialog_->setWindowTitle(text(content.title));
        title_->setText(text(content.title));
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const ports::PermissionsWindowRow none;
            // A row missing from the content is shown blank instead of keeping its old text; rows
            // beyond the second are not shown.
            const auto& row = i < content.rows.size() ? content.rows[i] : none;
            rows_[i].title->setText(text(row.title));
            setBold(rows_[i].title, row.active);
            rows_[i].status->setText(text(row.status));
            rows_[i].detail->setText(text(row.detail));
        }
        message_->setText(text(content.message));
        // A hidden label takes no space in the layout, so an empty message leaves no gap.
        message_->setVisible(!content.message.empty());
        busy_->setVisible(content.busy);
        cancelButton_->setText(text(content.cancelLabel));
        // Focus moves to the button only for a new presentation. Rendering the same one again, for
        // instance to change a status, leaves the keyboard focus where the user put it.
        if (content.presentationID != presentationID_) {
            presentationID_ = content.presentationID;
            cancelButton_->setFocus();
        }
    }

    void show(bool centred) override {
        if (dialog_) showDialog(*dialog_, centred);
    }

private:
    struct Row {
        QLabel* title = nullptr;
        QLabel* status = nullptr;
        QLabel* detail = nullptr;
    };

    ports::PermissionsWindowView::Actions actions_;
    // Becomes null by itself if the dialog is deleted elsewhere, which turns `render`, `show` and
    // `dispose` into no-ops.
    QPointer<ActionDialog> dialog_;
    QLabel* title_ = nullptr;
    std::array<Row, 2> rows_{};
    QLabel* message_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    // The last presentation that was given focus. It starts at 0, so an ID of 0 counts as already
    // presented.
    std::uint64_t presentationID_ = 0;
};

class QtStorageRecoveryAlert final : public ports::StorageRecoveryAlertView {
public:
    explicit QtStorageRecoveryAlert(ports::StorageRecoveryAlertView::Actions actions) : actions_(std::move(actions)) {
        dialog_ = new ActionDialog();
        dialog_->setMinimumWidth(440);
        // As in the permissions window, handlers hold the dialog weakly and own copies of the
        // actions, so they need nothing from the view.
        const QPointer<ActionDialog> dialog = dialog_;
        const auto a = actions_;
        dialog_->onReject = [dialog, notNow = a.notNow] { fire(dialog, notNow); };

        auto* layout = new QVBoxLayout(dialog_);
        title_ = label(dialog_, "title", true);
        setBold(title_, true, 1.2);
        layout->addWidget(title_);
        message_ = label(dialog_, "message", true);
        layout->addWidget(message_);
        acknowledgment_ = new QCheckBox(dialog_);
        acknowledgment_->setObjectName(QStringLiteral("acknowledgment"));
        // Only the user's own clicks count; the content sets the tick.
        QObject::connect(acknowledgment_, &QCheckBox::clicked, dialog_,
                         [dialog, changed = a.acknowledgmentChanged](bool ticked) { fire(dialog, changed, ticked); });
        layout->addWidget(acknowledgment_);
        status_ = label(dialog_, "status", true);
        layout->addWidget(status_);

        auto* buttons = new QHBoxLayout();
        // `button` parents to `dialog_` and connects through it, so the dialog must exist by now.
        reset_ = button("reset", [dialog, reset = a.reset] { fire(dialog, reset); });
        keepTrying_ = button("keep-trying", [dialog, keep = a.keepTrying] { fire(dialog, keep); });
        notNow_ = button("not-now", [dialog, notNow = a.notNow] { fire(dialog, notNow); });
        notNow_->setDefault(true);
        buttons->addWidget(reset_);
        // The stretch sets reset apart on one side from the other two buttons.
        buttons->addStretch(1);
        buttons->addWidget(keepTrying_);
        buttons->addWidget(notNow_);
        layout->addLayout(buttons);
    }

    ~QtStorageRecoveryAlert() override { dispose(dialog_); }

    void render(const ports::StorageRecoveryAlertContent& content) override {
        if (!dialog_) return;
        dialog_->setWindowTitle(text(content.title));
        title_->setText(text(content.title));
        message_->setText(text(content.message));
        acknowledgment_->setText(text(content.acknowledgmentLabel));
        // The user's tick lasts only until the next render, which sets the box from the content.
        // Setting it here does not emit `clicked`, so the action is not called back.
        acknowledgment_->setChecked(content.acknowledged);
        acknowledgment_->setEnabled(content.acknowledgmentEnabled);
        reset_->setText(text(content.resetLabel));
        // Follows the content alone: ticking the acknowledgment does not enable reset until the
        // owner renders again.
        reset_->setEnabled(content.resetEnabled);
        keepTrying_->setText(text(content.keepTryingLabel));
        notNow_->setText(text(content.notNowLabel));
        status_->setText(text(content.status));
        status_->setVisible(!content.status.empty());
    }

    void show() override {
        if (dialog_) showDialog(*dialog_, true);
    }

private:
    QPushButton* button(const char* name, std::function<void()> pressed) {
        auto* b = new QPushButton(dialog_);
        b->setObjectName(QString::fromLatin1(name));
        // In a dialog an auto-default button becomes the one Enter presses while it has focus.
        // With this off, Enter stays with not now even when reset is focused.
        b->setAutoDefault(false);
        QObject::connect(b, &QPushButton::clicked, dialog_, std::move(pressed));
        return b;
    }

    ports::StorageRecoveryAlertView::Actions actions_;
    QPointer<ActionDialog> dialog_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QCheckBox* acknowledgment_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* keepTrying_ = nullptr;
    QPushButton* notNow_ = nullptr;
};

class QtAlertPresenter final : public ports::AlertPresenter {
public:
    // Builds and opens the box, then suspends until one of its signals answers. The alert is read
    // only before the suspension.
    runtime::Async<int> present(const ports::Alert& alert) override {
        // The handlers below each keep a copy, and a single press can reach more than one of them,
        // so this relies on the first `resume` being the one that counts.
        runtime::OneShot<int> answer;
        auto* box = new QMessageBox();
        box->setObjectName(QStringLiteral("alert"));
        // Nobody keeps the box after this call, so it must delete itself on closing.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(text(alert.messageText));
        box->setText(text(alert.messageText));
        box->setInformativeText(text(alert.informativeText));
        box->setTextFormat(Qt::PlainText);
        std::vector<QPushButton*> buttons;
        for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
            // All buttons get the same role because QMessageBox arranges buttons by role, and
            // mixed roles could change their order.
            QPushButton* button = box->addButton(text(alert.buttons[i]), QMessageBox::ActionRole);
            button->setObjectName(QStringLiteral("alert-button-%1").arg(i));
            buttons.push_back(button);
        }
        // An alert without buttons gets an OK button, so `front` below is valid and the box can be
        // answered.
        if (buttons.empty()) buttons.push_back(box->addButton(QMessageBox::Ok));
        box->setDefaultButton(buttons.front());
        // Set explicitly: among several buttons that all have the action role, QMessageBox finds
        // no escape button itself and would ignore Escape and the close button.
        box->setEscapeButton(buttons.front());
        // Emitted before `finished`, so the pressed button's number arrives ahead of the fallback
        // answer: the third button has i = 2 and gives 1002.
        QObject::connect(box, &QMessageBox::buttonClicked, box, [answer, buttons](QAbstractButton* clicked) {
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                if (buttons[i] == clicked) (void)answer.resume(ports::alertFirstButtonReturn + static_cast<int>(i));
            }
        });
        // Whatever else closes the box (or deletes it) answers the first button.
        QObject::connect(box, &QObject::destroyed, [answer] { (void)answer.resume(ports::alertFirstButtonReturn); });
        // The result code is ignored because it does not tell which of the added buttons was
        // pressed.
        QObject::connect(box, &QDialog::finished, box,
                         [answer](int) { (void)answer.resume(ports::alertFirstButtonReturn); });
        box->open();
        box->raise();
        box->activateWindow();
        // The box may already be deleted when this resumes, so nothing after it may use `box`.
        co_return co_await answer.value();
    }
};

}  // namespace

// The presenter has no state, so several alerts can be open at once, each with its own box and
// answer.
std::shared_ptr<ports::AlertPresenter> makeAlertPresenter() { return std::make_shared<QtAlertPresenter>(); }

// The window starts hidden and without texts: `render` fills it in and `show` opens it.
std::unique_ptr<ports::PermissionsWindowView> makePermissionsWindow(ports::PermissionsWindowView::Actions actions) {
    return std::make_unique<QtPermissionsWindow>(std::move(actions));
}

// The actions are copied into the dialog's handlers during construction, so later changes to the
// caller's own set have no effect.
std::unique_ptr<ports::StorageRecoveryAlertView> makeStorageRecoveryAlert(
    ports::StorageRecoveryAlertView::Actions actions) {
    return std::make_unique<QtStorageRecoveryAlert>(std::move(actions));
}

}  // namespace norvalis::app::qt
