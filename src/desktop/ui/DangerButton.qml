// The destructive action of the confirmations. Its look belongs to the dialogs; until then it is
// a filled button with its caption as its accessible label.
import QtQuick
import Holvane.Ui

FilledButton {
    label: text
}
