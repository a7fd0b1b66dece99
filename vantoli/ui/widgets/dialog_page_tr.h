#pragma once

// The five dialog page forms are separate classes with one translation context, "DialogPage": their
// generated code translates every text through this helper.

#include <QCoreApplication>
#include <QString>

inline QString dialog_page_tr(const char* text, const char* disambiguation = nullptr) {
    return QCoreApplication::translate("DialogPage", text, disambiguation);
}
