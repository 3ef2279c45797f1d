// Modal confirmation: Cancel, which gets keyboard focus when the dialog opens, or the action.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    property string title
    property string body
    property string action_label

    signal cancel()
    signal confirm()

    function start_up() {
        cancel_button.take_focus();
    }

    Column {
        x: 24
        y: 24
        width: dialog.panel.width - 48
        spacing: 16

        Text {
            objectName: "title"
            width: parent.width
            text: dialog.title
            color: "#E5EBE6"
            font.pixelSize: 22
            font.weight: Font.Medium
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "body"
            width: parent.width
            text: dialog.body
            color: "#A8B2AC"
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        Row {
            anchors.right: parent.right
            spacing: 8

            TextButton {
                id: cancel_button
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
