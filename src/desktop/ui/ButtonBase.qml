// The base of the button family: the state tint, the focus ring and the touch area. The button
// takes keyboard focus from Tab and take_focus() only: a Qt Quick item gets no focus from a pointer
// press, so the ring never follows a click.
import QtQuick
import Holvane.Ui

Rectangle {
    id: base

    signal clicked()

    property color state_color: "transparent"
    readonly property alias touch: touch
    // The widget's own elements, drawn over the state layer and under the focus ring.
    default property alias content: content_slot.data

    function take_focus() {
        base.forceActiveFocus(Qt.OtherFocusReason);
    }

    color: "transparent"
    border.width: 0

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.onPressAction: base.clicked()
    // Space and Return (Enter gives "\r" too) activate on the press; every other key passes on.
    Keys.onPressed: (event) => {
        if (event.text === " " || event.text === "\r" || event.text === "\n") {
            event.accepted = true;
            base.clicked();
        } else {
            event.accepted = false;
        }
    }

    Rectangle {
        id: state_layer
        objectName: "state_layer"
        anchors.fill: parent
        radius: base.radius
        readonly property color tint: base.state_color
        color: touch.pressed ? Qt.rgba(tint.r, tint.g, tint.b, Theme.pressed_opacity)
             : touch.containsMouse ? Qt.rgba(tint.r, tint.g, tint.b, Theme.hovered_opacity)
             : "transparent"
    }

    Item {
        id: content_slot
        anchors.fill: parent
    }

    Rectangle {
        objectName: "focus_ring"
        visible: base.activeFocus
        anchors.fill: parent
        anchors.margins: -Theme.focus_ring_offset
        radius: base.radius + Theme.focus_ring_offset
        color: "transparent"
        border.width: Theme.focus_ring_width
        border.color: Theme.accent
    }

    MouseArea {
        id: touch
        objectName: "touch"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: base.clicked()
    }
}
