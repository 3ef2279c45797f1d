// Modal notice about a download folder: one OK button, which gets keyboard focus when the dialog
// starts up.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    signal dismiss()

    function start_up() {
        ok_button.take_focus();
    }

    rows_min_width: ok_button.implicitWidth

    Item {
        objectName: "button_row"
        width: parent.width
        height: 48

        FilledButton {
            id: ok_button
            objectName: "ok_button"
            x: Math.max(parent.width - width, 0)
            y: 8
            text: Strings.ok_label
            label: Strings.ok_label
            onClicked: dialog.dismiss()
        }
    }
}
