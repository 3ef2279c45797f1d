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

    // "Choose folder" while the folder is unavailable.
    readonly property Item choose_button: button_loader.item
    readonly property bool linked: panel.folder_open_label !== ""
    // Whole pixels: the wider of the size and its caption, rounded up.
    readonly property real size_width: Math.max(Math.ceil(size_value.implicitWidth),
                                                size_caption.visible ? Math.ceil(size_caption.implicitWidth) : 0)
    readonly property real button_width: button_loader.item ? button_loader.item.implicitWidth : 0
    readonly property real preferred_height: Math.max(Theme.tile_size, name_column.height, size_column.height)
                                             + 2 * Theme.folder_padding_y
    // The tile, the size and the button stay whole; the name may shrink to an ellipsis. Paddings
    // of 12 left and 16 right, 12 between the columns.
    readonly property real minimum_width: Theme.space_m + Theme.tile_size + Theme.space_m + Math.ceil(ellipsis.advanceWidth)
                                          + Theme.space_m + size_width + (button_loader.active ? Theme.space_m + button_width : 0)
                                          + Theme.space_l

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

    // Every column is centred on the panel's height at the half pixel an odd height gives; a
    // RowLayout, or anchors centred on the panel, would round it to a whole pixel.
    Rectangle {
        id: tile
        objectName: "folder_tile"
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_m
        y: (panel.height - height) / 2
        width: Theme.tile_size
        height: Theme.tile_size
        radius: Theme.panel_radius
        color: Theme.chosen_background

        Icon {
            anchors.centerIn: parent
            width: Theme.icon_size
            height: Theme.icon_size
            name: "folder"
            tint: Theme.chosen_text
        }
    }

    // The name takes what the tile, size and button columns leave.
    Column {
        id: name_column
        objectName: "name_column"
        anchors.left: tile.right
        anchors.leftMargin: Theme.space_m
        anchors.right: size_column.left
        anchors.rightMargin: Theme.space_m
        y: (panel.height - height) / 2

        // Sized by its item: the link only as wide as its caption, the plain name the whole column.
        Loader {
            sourceComponent: panel.linked ? link : plain
        }
        Text {
            id: path_line
            objectName: "path_line"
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
            width: Math.min(implicitWidth, name_column.width)
            text: panel.folder_name
            label: panel.folder_open_label
            onClicked: panel.open_folder()
        }
    }

    Component {
        id: plain

        Text {
            objectName: "folder_name"
            width: name_column.width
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
    Column {
        id: size_column
        objectName: "size_column"
        anchors.right: button_loader.left
        anchors.rightMargin: button_loader.active ? Theme.space_m : 0
        y: (panel.height - height) / 2
        width: panel.size_width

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
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_l
        y: (panel.height - height) / 2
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
