// Modal confirmation of a destructive action: Cancel (which gets keyboard focus with the
// dialog) beside the danger button.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    property string action_label

    signal cancel()
    signal confirm()

    rows_min_width: buttons.implicitWidth

    Item {
        objectName: "button_row"
        width: parent.width
        height: Theme.space_s + Theme.control_height

        Row {
            id: buttons
            anchors.right: parent.right
            y: Theme.space_s
            spacing: Theme.space_s
            TextButton {
                id: cancel_button
                focus: true
                objectName: "cancel_button"
                text: Strings.cancel_label
                onClicked: dialog.cancel()
            }
            DangerButton {
                objectName: "confirm_button"
                text: dialog.action_label
                onClicked: dialog.confirm()
            }
        }
    }
}
