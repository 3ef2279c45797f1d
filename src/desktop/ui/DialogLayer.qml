// The layer under every modal dialog: a #00000099 scrim over the whole window and a touch area of
// the same size that takes presses, hover and the wheel, so nothing beneath gets pointer input.
import QtQuick
import Holvane.Ui

Item {
    id: layer

    default property alias panel_content: panel.data
    property alias panel: panel

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        color: "#99000000"
    }

    MouseArea {
        objectName: "shield"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: (wheel) => { wheel.accepted = true; }
    }

    Rectangle {
        id: panel
        objectName: "panel"
        anchors.centerIn: parent
        width: Math.min(440, layer.width - 48)
        height: childrenRect.height + 48
        radius: 24
        color: "#1B201D"
        border.width: 1
        border.color: "#343C37"
    }
}
