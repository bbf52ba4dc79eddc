/*
 * Shows GTK dialogs without a nested main loop and turns whichever signal comes first into the one
 * answer. An open function builds the dialog, attaches a PendingDialog to it and lets present
 * connect the signals and show it. A response handler answers and then destroys the dialog; when
 * the dialog is destroyed without a response, onDestroyed answers with an error. The pending state
 * belongs to the dialog, so the callback and the button texts live as long as it does.
 */
#include "shell/gtk/dialogs.h"

#include <utility>
#include <vector>

#include "shell/question_buttons.h"

namespace qor::shell {
namespace {

const Error kDialogGone("the dialog closed without an answer");

// What an open dialog still has to do: answer exactly once.
struct PendingDialog {
  DialogAnswered answered;
  std::vector<std::string> buttons;  // question: the texts by response id
  std::string cancelAnswer;          // question: the answer for Escape or close
  bool done = false;

  // done is set before the callback runs, so a callback that gets the dialog destroyed does not
  // cause a second answer.
  void answer(const Result<std::string>& result) {
    if (done) return;
    done = true;
    answered(result);
  }
};

// GObject deletes the state when the dialog is finalised, after its "destroy" signal, so the
// handlers can use the returned pointer. Nothing else may delete it.
PendingDialog* attachPending(GtkWidget* dialog, PendingDialog pending) {
  auto* state = new PendingDialog(std::move(pending));
  g_object_set_data_full(G_OBJECT(dialog), "qor-pending", state,
                         [](gpointer data) { delete static_cast<PendingDialog*>(data); });
  return state;
}

// This also runs after a normal response, since the response handlers destroy the dialog; done
// then makes it do nothing.
void onDestroyed(GtkWidget*, gpointer state) {
  static_cast<PendingDialog*>(state)->answer(fail(kDialogGone));
}

void onQuestionResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<PendingDialog*>(data);
  // Button ids are their indexes; every negative id (Escape, the close button, the window
  // manager) is a dismissal.
  if (response >= 0 && static_cast<std::size_t>(response) < state->buttons.size()) {
    // With two buttons, ids 0 and 1 get here; GTK_RESPONSE_DELETE_EVENT, which is -4, does not.
    state->answer(state->buttons[static_cast<std::size_t>(response)]);
  } else {
    state->answer(state->cancelAnswer);
  }
  // This may free state, so the answer has to be given first.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onFolderResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<PendingDialog*>(data);
  std::string folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A null filename leaves the folder empty, so it is answered like a cancel.
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = path;
      g_free(path);
    }
  }
  state->answer(folder);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void present(GtkWidget* dialog, GtkWindow* parent, PendingDialog* state, GCallback onResponse) {
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Destroying the parent takes the dialog with it, which leads to onDestroyed and the error
  // answer.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", onResponse, state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&onDestroyed), state);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void openQuestion(GtkWindow* parent, const QuestionDialog& question, DialogAnswered answered) {
  if (question.buttons.empty()) {
    answered(fail("a question needs at least one button"));
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", question.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  GtkWidget* defaultButton = nullptr;
  const auto defaultIndex = buttonNamed(question.buttons, question.defaultButton);
  for (std::size_t i = 0; i < question.buttons.size(); ++i) {
    // A plain label: the texts are shown as written, an underscore included.
    GtkWidget* button = gtk_button_new_with_label(question.buttons[i].c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    gtk_widget_show(button);
    if (defaultIndex == i) defaultButton = button;
  }
  if (defaultButton != nullptr) {
    // Reached only when some index equalled defaultIndex, so it holds a value here.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(*defaultIndex));
    gtk_widget_grab_focus(defaultButton);
  }
  auto* state = attachPending(
      dialog, PendingDialog{
                  .answered = std::move(answered),
                  .buttons = question.buttons,
                  .cancelAnswer = cancelAnswer(question.buttons, question.cancelButton),
              });
  present(dialog, parent, state, G_CALLBACK(&onQuestionResponse));
}

void openFolderChooser(GtkWindow* parent, const FolderDialog& folder, DialogAnswered answered) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      folder.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancelar",
      GTK_RESPONSE_CANCEL, "_Selecionar", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // The answer is a filesystem path, which a remote location may not have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, folder.canCreateFolders ? TRUE : FALSE);
  gtk_file_chooser_set_show_hidden(chooser, folder.showHiddenFiles ? TRUE : FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* state = attachPending(dialog, PendingDialog{.answered = std::move(answered)});
  present(dialog, parent, state, G_CALLBACK(&onFolderResponse));
}

}  // namespace qor::shell
