// Modal notice about a download folder: one OK button, which gets keyboard focus with the
// dialog.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    signal dismiss()

    rows_min_width: ok_button.implicitWidth

    Item {
        objectName: "button_row"
        width: parent.width
        height: Theme.space_s + Theme.control_height

        FilledButton {
            id: ok_button
            focus: true
            objectName: "ok_button"
            anchors.right: parent.right
            y: Theme.space_s
            text: Strings.ok_label
            label: Strings.ok_label
            onClicked: dialog.dismiss()
        }
    }
}
