// The modal frame every dialog shares: a translucent black scrim over its whole area, a touch
// area of the same size that takes presses, hover and the wheel (so nothing beneath gets pointer
// input), and a centred panel with the title and the body. A dialog adds its further rows (the
// last is its button row) and the minimum width they need. It is a focus scope: the button a
// dialog marks `focus: true` gets the keyboard focus when the dialog does.
import QtQuick
import Holvane.Ui

FocusScope {
    id: layer

    property string title
    property string body
    // The widest minimum among the rows the dialog adds (one-line texts, the buttons); the panel
    // never gets narrower, so a row's buttons can simply stand at its right edge.
    property real rows_min_width: 0
    // The rows the dialog adds, below the body.
    default property alias rows: column.data
    readonly property alias panel: panel

    // pw: 440 where the area allows, down to the area less the 24 px margins, never below the
    // content's minimum (which may run past the right edge).
    readonly property real content_min_width: 2 * Theme.space_xl + Math.max(rows_min_width, 0)
    readonly property real panel_width: Math.max(Math.min(width - 2 * Theme.space_xl, Theme.dialog_width), content_min_width)
    // Heights: every row but the title keeps its full height; a panel lower than it asks shortens
    // the title, down to one line, which then ends in an ellipsis.
    readonly property real rest_height: {
        let sum = 0;
        for (let i = 0; i < column.children.length; ++i) {
            const row = column.children[i];
            if (row !== title_text && row.visible) sum += column.spacing + row.height;
        }
        return sum;
    }
    readonly property real title_preferred: Math.ceil(title_measure.implicitHeight)
    readonly property real title_minimum: Math.min(title_preferred, Math.ceil(title_metrics.height))
    readonly property real preferred_height: 2 * Theme.space_xl + title_preferred + rest_height
    readonly property real minimum_height: 2 * Theme.space_xl + title_minimum + rest_height
    readonly property real panel_height: Math.max(Math.min(preferred_height, height - 2 * Theme.space_xl), minimum_height)

    // What the dialog asks of its parent (the window takes no child's size into account).
    implicitWidth: Math.max(content_min_width, Theme.dialog_width) + 2 * Theme.space_xl
    implicitHeight: Math.max(preferred_height, minimum_height) + 2 * Theme.space_xl

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        color: Theme.scrim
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
        // Centred in the area less its 24 px margins; a panel wider or taller than that room
        // starts at the margin.
        x: Theme.space_xl + Math.max(layer.width - 2 * Theme.space_xl - width, 0) / 2
        y: Theme.space_xl + Math.max(layer.height - 2 * Theme.space_xl - height, 0) / 2
        width: layer.panel_width
        height: layer.panel_height
        radius: Theme.dialog_radius
        color: Theme.menu_panel
        border.width: 0
        Accessible.role: Accessible.Grouping
        Accessible.name: layer.title

        Column {
            id: column
            objectName: "rows"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: Theme.space_xl
            spacing: Theme.space_l
            Text {
                textFormat: Text.PlainText
                id: title_text
                objectName: "title"
                width: parent.width
                height: panel.height - 2 * Theme.space_xl - layer.rest_height
                text: layer.title
                color: Theme.primary_text
                font.pixelSize: Theme.headline_size
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            Text {
                textFormat: Text.PlainText
                objectName: "body"
                width: parent.width
                text: layer.body
                color: Theme.secondary_text
                font.pixelSize: Theme.body_size
                font.weight: Font.Normal
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    // The title at its full wrapped height, measured apart from the shown one, whose height the
    // panel sets.
    Text {
        textFormat: Text.PlainText
        id: title_measure
        visible: false
        width: column.width
        text: layer.title
        font: title_text.font
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
    FontMetrics {
        id: title_metrics
        font: title_text.font
    }
}
