// The device card's folder panel: the folder tile, the folder name (a link while folders can be
// opened) over its path, the size with its caption, and "Choose folder" while it is unavailable.
import QtQuick
import Holvane.Ui

Rectangle {
    id: panel

    property bool folder_available
    property string folder_description
    property string folder_label
    property string folder_name
    property string folder_open_label
    property string folder_path
    property string folder_size
    property string choose_label

    signal choose_folder()
    signal open_folder()

    readonly property bool linked: panel.folder_open_label !== ""
    readonly property real inner_height: height - 20
    readonly property real name_height: (name_loader.item ? name_loader.item.height : 0) + path_line.height
    readonly property real size_height: size_value.height + (size_caption.visible ? size_caption.height : 0)
    readonly property real size_width: Math.max(Math.ceil(size_value.implicitWidth),
                                                size_caption.visible ? Math.ceil(size_caption.implicitWidth) : 0)
    readonly property real button_width: button_loader.item ? button_loader.item.implicitWidth : 0
    readonly property real preferred_height: Math.max(40, name_height, size_height) + 20
    readonly property real minimum_width: 28 + 40 + 12 + Math.ceil(ellipsis.advanceWidth) + 12 + size_width
                                          + (button_loader.active ? 12 + button_width : 0)
    // The name column takes what the icon, size and button columns leave.
    readonly property real name_width: Math.max(0, width - 28 - 40 - 12 - 12 - size_width
                                                       - (button_loader.active ? 12 + button_width : 0))

    color: Theme.quiet_surface
    radius: Theme.panel_radius
    Accessible.role: Accessible.Grouping
    Accessible.name: panel.folder_label
    Accessible.description: panel.folder_description

    TextMetrics {
        id: ellipsis
        font.pixelSize: Theme.title_size
        text: "\u2026"
    }

    Rectangle {
        objectName: "folder_tile"
        x: 12
        y: 10 + Math.max(panel.inner_height - 40, 0) / 2
        width: 40
        height: 40
        radius: Theme.panel_radius
        color: Theme.chosen_background

        Icon {
            x: 9
            y: 9
            width: 22
            height: 22
            name: "folder"
            tint: Theme.chosen_text
        }
    }

    Item {
        objectName: "name_column"
        x: 12 + 40 + 12
        y: 10 + Math.max(panel.inner_height - panel.name_height, 0) / 2
        width: panel.name_width
        height: panel.name_height

        // Sized by its item: the link only as wide as its caption, the plain name the whole column.
        Loader {
            id: name_loader
            sourceComponent: panel.linked ? link : plain
        }
        Text {
            id: path_line
            objectName: "path_line"
            y: name_loader.item ? name_loader.item.height : 0
            width: parent.width
            text: panel.folder_path
            textFormat: Text.PlainText
            color: Theme.secondary_text
            font.pixelSize: Theme.small_size
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
    // qmllint disable unqualified
    Component {
        id: link

        LinkButton {
            objectName: "open_folder_button"
            width: Math.min(implicitWidth, panel.name_width)
            text: panel.folder_name
            label: panel.folder_open_label
            onClicked: panel.open_folder()
        }
    }

    Component {
        id: plain

        Text {
            objectName: "folder_name"
            width: panel.name_width
            text: panel.folder_name
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.title_size
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    // qmllint enable unqualified
    Item {
        objectName: "size_column"
        x: 12 + 40 + 12 + panel.name_width + 12
        y: 10 + Math.max(panel.inner_height - panel.size_height, 0) / 2
        width: panel.size_width
        height: panel.size_height

        Text {
            id: size_value
            objectName: "size_value"
            width: parent.width
            horizontalAlignment: Text.AlignRight
            text: panel.folder_size
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.title_size
            font.weight: Font.Medium
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
        Text {
            textFormat: Text.PlainText
            id: size_caption
            objectName: "size_caption"
            visible: panel.folder_available
            y: size_value.height
            width: parent.width
            horizontalAlignment: Text.AlignRight
            text: Strings.folder_size_label
            color: Theme.secondary_text
            font.pixelSize: Theme.caption_size
            font.letterSpacing: Theme.caption_spacing
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
    // qmllint disable unqualified
    Loader {
        id: button_loader
        x: panel.width - 16 - panel.button_width
        y: 10 + Math.max(panel.inner_height - 40, 0) / 2
        active: !panel.folder_available
        sourceComponent: FilledButton {
            objectName: "choose_folder_button"
            text: Strings.choose_folder_label
            icon: "folder-plus"
            label: panel.choose_label
            onClicked: panel.choose_folder()
        }
    }
}
