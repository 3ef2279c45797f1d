// Modal notice with one OK button, which gets keyboard focus when the dialog opens.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    property string title
    property string body

    signal dismiss()

    function start_up() {
        ok_button.take_focus();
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
        FilledButton {
            id: ok_button
            objectName: "ok_button"
            anchors.right: parent.right
            text: Strings.ok_label
            label: Strings.ok_label
            onClicked: dialog.dismiss()
        }
    }
}
