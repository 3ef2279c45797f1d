// The refused paths of an open paths-too-long banner, one wrapped line each, and how many more
// were not listed. Texts are shown literally.
import QtQuick
import Holvane.Ui

Item {
    id: list

    property var paths
    property string more

    readonly property real minimum_width: {
        let widest = 0;
        for (let i = 0; i < rows.count; ++i) {
            const row = rows.itemAt(i);
            if (row) widest = Math.max(widest, Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(row.implicitWidth)));
        }
        return more_line.item ? Math.max(widest, more_words.longest) : widest;
    }

    implicitHeight: column.height

    TextMetrics {
        id: ellipsis
        font.pixelSize: Theme.small_size
        text: "\u2026"
    }
    WordMetrics {
        id: more_words
        text: list.more
        font.pixelSize: Theme.small_size
    }

    Column {
        id: column
        width: list.width
        spacing: Theme.space_xs
        // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
        // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
        // qmllint disable unqualified
        Repeater {
            id: rows
            model: list.paths

            Text {
                required property string display
                objectName: "path_row"
                width: list.width
                text: display
                textFormat: Text.PlainText
                color: Theme.primary_text
                font.pixelSize: Theme.small_size
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Loader {
            id: more_line
            active: list.more !== ""
            visible: active
            sourceComponent: Text {
                objectName: "more_line"
                width: list.width
                text: list.more
                textFormat: Text.PlainText
                color: Theme.secondary_text
                font.pixelSize: Theme.small_size
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
