/*
 * Shows the desktop's file chooser and reports the outcome through a callback. open only sets the
 * dialog up and returns; the answer arrives later, when GTK's event loop emits "response" and
 * on_response converts the choice. The dialog and the heap record that carries the callback live
 * from one function to the other, and on_response releases both.
 */
#include "window/webview_dialog.hpp"

#include <gtk/gtk.h>

#include "base/text.hpp"

namespace oskavel_desktop::webview_dialog {

namespace {

// Created by open and deleted by on_response; in between, only the signal connection refers to it.
struct Pending {
    std::function<void(DialogAnswer)> done;
    bool multiple;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    DialogAnswer answer;
    // Any other response, such as cancel or a closed dialog, leaves the answer at its first
    // alternative, which means no choice.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> paths;
        for (GSList* each = names; each != nullptr; each = each->next) {
            paths.emplace_back(static_cast<const char*>(each->data));
        }
        g_slist_free_full(names, g_free);
        // The request decides the shape, not the number of files: with `multiple`, one chosen file
        // is still a list of one.
        if (pending->multiple) {
            answer = std::move(paths);
        } else if (!paths.empty()) {
            answer = std::move(paths.front());
        }
    }
    // The callback is moved out and the record and dialog are released before it runs, so it may
    // open another dialog without meeting the old one.
    auto done = std::move(pending->done);
    delete pending;
    g_object_unref(dialog);
    done(std::move(answer));
}

}  // namespace

// Gives each ASCII letter a bracket pair: "7z" becomes "*.7[zZ]" and "tar.gz" becomes
// "*.[tT][aA][rR].[gG][zZ]".
std::string case_insensitive_pattern(std::string_view extension) {
    namespace text = oskavel_core::base::text;
    if (extension == "*") return "*";  // the usual spelling of "all files"
    std::string pattern = "*.";
    for (char c : extension) {
        char lower = text::ascii_lower(c);
        char upper = text::ascii_upper(c);
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Taken literally: an extension names characters, not a pattern.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void GtkOpenDialog::open(const DialogOptions& options, GtkWindow* parent, std::function<void(DialogAnswer)> done) {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title.value_or("");
    // The new reference belongs to this code, as no widget owns a native dialog; on_response drops
    // it. The null labels select the default button texts.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The answer consists of file names, so choices are limited to files that have a local path.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(extension).c_str());
        }
        // The chooser takes over the filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
    }
    auto* pending = new Pending{std::move(done), options.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace oskavel_desktop::webview_dialog
