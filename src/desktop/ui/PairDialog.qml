// Modal pairing request: Allow, or Deny, which gets keyboard focus when the dialog opens.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    property string title
    property string body
    property string code
    property string name_warning

    signal allow()
    signal deny()

    function start_up() {
        deny_button.take_focus();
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
        Text {
            objectName: "code"
            text: dialog.code
            color: "#E5EBE6"
            font.pixelSize: 32
            font.weight: Font.Medium
        }
        Text {
            objectName: "name_warning"
            visible: dialog.name_warning !== ""
            width: parent.width
            text: dialog.name_warning
            color: "#EFC067"
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        Row {
            anchors.right: parent.right
            spacing: 8

            TextButton {
                id: deny_button
                objectName: "deny_button"
                text: Strings.deny_label
                onClicked: dialog.deny()
            }
            FilledButton {
                objectName: "allow_button"
                text: Strings.allow_label
                label: Strings.allow_label
                onClicked: dialog.allow()
            }
        }
    }
}
