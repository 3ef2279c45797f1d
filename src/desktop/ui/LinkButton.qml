// An underlined one-line text that acts as a link; elided with "…" when narrower than its text.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: button

    property string text
    property string label

    implicitWidth: Math.ceil(caption.implicitWidth)
    implicitHeight: Math.ceil(caption.implicitHeight)
    height: implicitHeight
    radius: Theme.link_radius
    state_color: "transparent"
    Accessible.name: label

    Text {
        textFormat: Text.PlainText
        id: caption
        objectName: "caption"
        width: button.width
        height: button.height
        text: button.text
        color: Theme.primary_text
        font.pixelSize: Theme.title_size
        font.weight: Font.Normal
        elide: Text.ElideRight
        wrapMode: Text.NoWrap
        Accessible.ignored: true
    }

    Rectangle {
        objectName: "underline"
        y: button.height - 1
        width: button.width
        height: 1
        color: Theme.primary_text
    }
}
