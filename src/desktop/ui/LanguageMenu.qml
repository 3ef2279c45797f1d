// Placeholder for the language menu; keeps its interface: a search field that takes the focus on
// creation and holds the query, and the four callbacks.
import QtQuick
import Holvane.Ui

Item {
    id: menu

    property real anchor_bottom
    property real anchor_right
    property string count_text
    property string heading
    property string no_match_text
    property alias query: input.text
    property var rows
    property bool searching
    property bool system_chosen
    property string system_name

    signal choose_language(string tag)
    signal clear_query()
    signal close()
    signal query_changed(string text)

    MouseArea {
        anchors.fill: parent
        onClicked: menu.close()
        onWheel: (wheel) => wheel.accepted = true
    }
    Rectangle {
        id: panel
        objectName: "panel"
        x: menu.anchor_right - width
        y: menu.anchor_bottom + 8
        width: 340
        height: 64
        radius: 12
        color: "#2A302D"

        MouseArea {
            anchors.fill: parent
        }
        TextInput {
            id: input
            objectName: "input"
            x: 24
            y: 12
            width: 292
            height: 44
            verticalAlignment: TextInput.AlignVCenter
            color: "#E5EBE6"
            font.pixelSize: 15
            onTextEdited: menu.query_changed(text)
            Keys.onEscapePressed: menu.close()
        }
    }

    Component.onCompleted: input.forceActiveFocus()
}
