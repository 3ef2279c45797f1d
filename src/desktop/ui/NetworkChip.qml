// Placeholder for the network chip; keeps its interface.
import QtQuick
import Holvane.Ui

Rectangle {
    id: chip

    property string text
    property string summary

    height: 32
    radius: 8
    color: "#232926"
    Accessible.role: Accessible.StaticText
    Accessible.name: chip.text
    Accessible.description: chip.summary

    Text {
        x: 32
        width: chip.width - 44
        height: 32
        verticalAlignment: Text.AlignVCenter
        text: chip.text
        color: "#E5EBE6"
        font.pixelSize: 13
        elide: Text.ElideRight
    }
}
