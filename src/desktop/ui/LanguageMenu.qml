// The language popup: it covers its host, closes on a click outside its panel or on Escape, and
// draws one 340 px panel under the language pill with a search field, a scrolling list (system
// row, separator, heading, one row per listed language), a footnote and, when nothing is listed,
// the no-match block. It shows what the host passes in and raises its four signals; it never
// closes itself, and the search text changes only by the user or the host.
// The rows are bound to this file: their delegate reads the menu's ids and gets its model role.
pragma ComponentBehavior: Bound
import QtQuick
import Holvane.Ui
// The module's style palette, not Qt Quick's type of the same name.
import Holvane.Ui as Ui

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

    readonly property int row_count: language_rows.count
    readonly property bool has_rows: row_count > 0
    readonly property bool shows_system: has_rows && !searching

    // Sums over the language rows, kept by measure_rows(): preferred heights (each at least 52)
    // and the largest smallest width.
    property real rows_preferred: 0
    property real rows_min_width: 0

    // The list's cells: smallest and preferred heights, and the smallest width. Above the first
    // cell the list leaves room for a focus ring, below the last 8 px, which also hold one.
    readonly property real system_preferred: Math.max(56, system_row.implicitHeight)
    readonly property real heading_height: heading_line.implicitHeight
    readonly property real list_top: has_rows ? Theme.focus_ring_reach : 0
    readonly property real list_min: list_top + (shows_system ? 56 + 17 : 0) + (has_rows ? heading_height + 52 * row_count + 8 : 0)
    readonly property real list_preferred: list_top + (shows_system ? system_preferred + 17 : 0)
                                           + (has_rows ? heading_height + rows_preferred + 8 : 0)
    readonly property real list_min_width: Math.max(shows_system ? system_row.min_width : 0,
                                                    has_rows ? heading_line.min_width : 0, rows_min_width) + 2 * Theme.space_s

    // The panel's heights: footnote, list area, no-match block.
    readonly property real footnote_height: has_rows && !searching ? footnote_text.implicitHeight + 24 : 0
    readonly property real list_height: has_rows
        ? Math.max(0, Math.min(list_preferred, 360, height - (anchor_bottom + Theme.space_s) - Theme.menu_search_height
                                                  - footnote_height - Theme.space_xl)) : 0
    readonly property real no_match_height: has_rows ? 0 : no_match_block.implicitHeight
    readonly property real panel_height: Theme.menu_search_height + list_height + footnote_height + no_match_height

    // The list is solved for the viewport's height: below the preferred sum every cell gives up
    // the same share of what it has above its smallest height; below the smallest sum it scrolls.
    readonly property real viewport_width: Math.max(Theme.menu_width, list_min_width)
    readonly property real viewport_height: Math.max(list_height, list_min)
    readonly property real share: list_preferred > list_min
        ? Math.max(0, Math.min(1, (viewport_height - list_min) / (list_preferred - list_min))) : 1

    function cell_height(smallest, preferred) {
        return smallest + (preferred - smallest) * share;
    }

    function measure_rows() {
        let preferred = 0;
        let widest = 0;
        for (let i = 0; i < language_rows.count; ++i) {
            const row = language_rows.itemAt(i);
            if (row === null) continue;
            preferred += Math.max(52, row.implicitHeight);
            widest = Math.max(widest, row.min_width);
        }
        rows_preferred = preferred;
        rows_min_width = widest;
    }

    // Scrolls the list just enough to show a row that took the keyboard focus with its ring.
    function reveal(item) {
        const top = item.mapToItem(list, 0, 0).y - Theme.focus_ring_reach;
        const bottom = top + item.height + 2 * Theme.focus_ring_reach;
        if (top < flick.contentY) flick.contentY = Math.max(0, top);
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(bottom - flick.height, flick.contentHeight - flick.height));
    }

    function focus_search() {
        input.forceActiveFocus();
    }

    // A part that goes away while it holds the keyboard focus (the clear button once the host
    // empties the query, the show-all button once rows are back, a row the host removes) hands the
    // focus to the field, so keys reach the search and never a part that is no longer shown.
    function keep_focus(part) {
        for (let item = part.Window.activeFocusItem; item !== null; item = item.parent) {
            if (item === part) {
                input.forceActiveFocus();
                return;
            }
        }
    }

    MouseArea {
        objectName: "outside_area"
        anchors.fill: parent
        onClicked: menu.close()
        onWheel: (wheel) => { wheel.accepted = true; }
    }

    // The panel's drop shadow: the panel's shape blurred (sigma 12, so 24 px of blur), 8 px
    // lower, black at alpha 0x73. Each side is its exact edge profile as a gradient, each corner
    // that profile turned about the corner; what lies under the opaque panel is never seen.
    // Painted by hand: Qt Quick 6.4 has no shadow item (MultiEffect comes with 6.5), and the
    // Qt5Compat DropShadow is a sampled shader blur, not this exact profile.
    Canvas {
        id: shadow
        objectName: "panel_shadow"
        readonly property real sigma: 12
        readonly property real reach: 3 * sigma
        readonly property real margin: reach + 8
        x: panel.x - margin
        y: panel.y - margin
        width: panel.width + 2 * margin
        height: panel.height + 2 * margin
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()

        // The share of the shadow's alpha at distance t outside the shape's edge.
        function coverage(t) {
            const z = -t / (sigma * Math.SQRT2);
            // Abramowitz and Stegun 7.1.26, good to 1.5e-7.
            const a = Math.abs(z);
            const k = 1 / (1 + 0.3275911 * a);
            const erf = 1 - ((((1.061405429 * k - 1.453152027) * k + 1.421413741) * k - 0.284496736) * k + 0.254829592) * k * Math.exp(-a * a);
            return 0.5 * (1 + (z < 0 ? -erf : erf));
        }
        // Stops from `from` (t = -reach) to `to` (t = +reach) along a gradient.
        function add_stops(gradient) {
            const steps = 24;
            for (let i = 0; i <= steps; ++i) {
                const t = -reach + 2 * reach * i / steps;
                gradient.addColorStop(i / steps, Qt.rgba(0, 0, 0, coverage(t) * Theme.shadow_opacity));
            }
        }

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const r = reach;
            // The shape, 8 px below the panel.
            const left = margin, top = margin + 8, right = margin + panel.width, bottom = margin + 8 + panel.height;
            const inner_w = Math.max(0, right - left - 2 * r), inner_h = Math.max(0, bottom - top - 2 * r);
            ctx.fillStyle = Qt.rgba(0, 0, 0, coverage(-r) * Theme.shadow_opacity);
            ctx.fillRect(left + r, top + r, inner_w, inner_h);
            const side = (x0, y0, x1, y1, rx, ry, rw, rh) => {
                const g = ctx.createLinearGradient(x0, y0, x1, y1);
                add_stops(g);
                ctx.fillStyle = g;
                ctx.fillRect(rx, ry, rw, rh);
            };
            side(0, top + r, 0, top - r, left + r, top - r, inner_w, 2 * r);
            side(0, bottom - r, 0, bottom + r, left + r, bottom - r, inner_w, 2 * r);
            side(left + r, 0, left - r, 0, left - r, top + r, 2 * r, inner_h);
            side(right - r, 0, right + r, 0, right - r, top + r, 2 * r, inner_h);
            const corner = (cx, cy, qx, qy) => {
                const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, 2 * r);
                add_stops(g);
                ctx.fillStyle = g;
                ctx.fillRect(qx, qy, 2 * r, 2 * r);
            };
            corner(left + r, top + r, left - r, top - r);
            corner(right - r, top + r, right - r, top - r);
            corner(left + r, bottom - r, left - r, bottom - r);
            corner(right - r, bottom - r, right - r, bottom - r);
        }
    }

    Rectangle {
        id: panel
        objectName: "panel"
        x: Math.max(menu.anchor_right - Theme.menu_width, Theme.space_xl)
        y: menu.anchor_bottom + Theme.space_s
        width: Theme.menu_width
        height: menu.panel_height
        radius: Theme.panel_radius
        color: Theme.menu_panel
        Accessible.role: Accessible.Grouping
        Accessible.name: Strings.language_title

        MouseArea {
            objectName: "panel_catcher"
            anchors.fill: parent
            onPressed: panel_focus.forceActiveFocus(Qt.MouseFocusReason)
        }

        Item {
            id: panel_focus
            objectName: "panel_focus"
            anchors.fill: parent
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (event.text === "\u001b" || event.key === Qt.Key_Escape) {
                    event.accepted = true;
                    menu.close();
                } else {
                    event.accepted = false;
                }
            }

            // The panel's own ring while it holds the focus, where typing goes nowhere: the
            // field's border is drawn at every stop, so without it this stop looks like the field's.
            Rectangle {
                objectName: "focus_ring"
                visible: panel_focus.activeFocus
                anchors.fill: parent
                anchors.margins: -Theme.focus_ring_offset
                radius: panel.radius + Theme.focus_ring_offset
                color: "transparent"
                border.width: Theme.focus_ring_width
                border.color: Theme.accent
            }

            Item {
                objectName: "search_area"
                width: Theme.menu_width
                height: Theme.menu_search_height

                Rectangle {
                    objectName: "search_field"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: Theme.space_m
                    height: Theme.search_field_height
                    radius: Theme.pill_radius
                    color: Theme.quiet_surface
                    border.width: 2
                    border.color: Theme.accent

                    Icon {
                        id: search_icon
                        objectName: "search_icon"
                        anchors.left: parent.left
                        anchors.leftMargin: Theme.space_m
                        anchors.verticalCenter: parent.verticalCenter
                        width: Theme.small_icon_size
                        height: Theme.small_icon_size
                        name: "search"
                        tint: Theme.secondary_text
                    }

                    // The input runs from 8 past the icon to 8 before the clear button, or to where
                    // that button ends while it is hidden.
                    Item {
                        objectName: "input_box"
                        anchors.left: search_icon.right
                        anchors.leftMargin: Theme.space_s
                        anchors.right: clear_cell.visible ? clear_cell.left : clear_cell.right
                        anchors.rightMargin: clear_cell.visible ? Theme.space_s : 0
                        height: parent.height

                        TextInput {
                            id: input
                            objectName: "input"
                            anchors.fill: parent
                            clip: true
                            font.pixelSize: Theme.body_size
                            font.weight: Font.Normal
                            font.italic: false
                            color: Theme.primary_text
                            selectionColor: Ui.Palette.accent
                            selectedTextColor: Ui.Palette.accent_foreground
                            horizontalAlignment: TextInput.AlignLeft
                            verticalAlignment: TextInput.AlignVCenter
                            selectByMouse: true
                            activeFocusOnTab: true
                            onTextEdited: menu.query_changed(text)
                            Accessible.role: Accessible.EditableText
                            Accessible.name: Strings.search_placeholder
                            Accessible.editable: true
                            Accessible.readOnly: false
                        }

                        Text {
                            objectName: "placeholder"
                            visible: input.text === "" && input.preeditText === ""
                            width: parent.width
                            height: parent.height
                            text: Strings.search_placeholder
                            font.pixelSize: Theme.body_size
                            font.weight: Font.Normal
                            font.italic: false
                            color: Theme.secondary_text
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                    }

                    Item {
                        id: clear_cell
                        objectName: "clear_cell"
                        visible: input.text !== ""
                        onVisibleChanged: if (!visible) menu.keep_focus(clear_cell)
                        anchors.right: parent.right
                        anchors.rightMargin: Theme.space_xs
                        width: clear_button.size
                        height: parent.height

                        IconButton {
                            id: clear_button
                            objectName: "clear_button"
                            anchors.verticalCenter: parent.verticalCenter
                            size: Theme.clear_button_size
                            icon: "close"
                            icon_size: Theme.small_icon_size
                            icon_color: Theme.secondary_text
                            label: Strings.clear_search_label
                            Accessible.ignored: !clear_cell.visible
                            onClicked: menu.clear_query()
                        }
                    }
                }
            }

            Item {
                id: list_area
                objectName: "list_area"
                y: Theme.menu_search_height
                width: Theme.menu_width
                height: menu.list_height

                // A Flickable over a Column rather than a ListView: the cells' heights are solved
                // together for the viewport (the share rule above), which needs every row's measure
                // at once, and a ListView makes and sizes its delegates lazily; ScrollView belongs
                // to Qt Quick Controls, which the window does not use.
                Flickable {
                    id: flick
                    objectName: "flick"
                    anchors.fill: parent
                    clip: true
                    contentWidth: menu.viewport_width
                    contentHeight: menu.viewport_height
                    boundsBehavior: Flickable.StopAtBounds
                    flickableDirection: Flickable.AutoFlickIfNeeded

                    Item {
                        id: list
                        objectName: "list"
                        width: menu.viewport_width
                        height: menu.viewport_height

                        Column {
                            id: cells
                            x: Theme.space_s
                            y: menu.list_top
                            width: menu.viewport_width - 2 * Theme.space_s

                            SystemRow {
                                id: system_row
                                objectName: "system_row"
                                visible: menu.shows_system
                                onVisibleChanged: if (!visible) menu.keep_focus(system_row)
                                width: cells.width
                                height: visible ? menu.cell_height(56, menu.system_preferred) : 0
                                chosen: menu.system_chosen
                                name: menu.system_name
                                Accessible.ignored: !visible
                                onClicked: menu.choose_language("")
                                onActiveFocusChanged: if (activeFocus) menu.reveal(system_row)
                            }

                            Item {
                                objectName: "separator"
                                visible: menu.shows_system
                                width: cells.width
                                height: visible ? 17 : 0

                                Rectangle {
                                    objectName: "separator_line"
                                    x: Theme.space_xs
                                    y: Theme.space_s
                                    width: parent.width - 2 * Theme.space_xs
                                    height: 1
                                    color: Theme.border
                                }
                            }

                            Item {
                                id: heading_line
                                objectName: "heading_line"
                                readonly property int count_width: Math.ceil(count.implicitWidth)
                                // 12 px before the heading, between it and the count, and after the count.
                                readonly property real min_width: Math.ceil(heading_text.implicitWidth) + count_width + 3 * Theme.space_m
                                visible: menu.has_rows
                                width: cells.width
                                implicitHeight: Math.max(heading_text.implicitHeight, count.implicitHeight) + 10
                                height: visible ? implicitHeight : 0

                                Text {
                                    id: heading_text
                                    objectName: "heading_text"
                                    x: Theme.space_m
                                    y: Theme.space_xs
                                    width: Math.max(0, heading_line.width - 3 * Theme.space_m - heading_line.count_width)
                                    height: Math.max(0, heading_line.height - 10)
                                    text: menu.heading
                                    font.pixelSize: Theme.caption_size
                                    font.weight: Font.Medium
                                    font.letterSpacing: Theme.caption_spacing
                                    color: Theme.secondary_text
                                    wrapMode: Text.NoWrap
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    Accessible.ignored: !heading_line.visible
                                }
                                Text {
                                    id: count
                                    objectName: "count_text"
                                    anchors.right: parent.right
                                    anchors.rightMargin: Theme.space_m
                                    y: Theme.space_xs
                                    width: heading_line.count_width
                                    height: Math.max(0, heading_line.height - 10)
                                    text: menu.count_text
                                    font.pixelSize: Theme.caption_size
                                    font.weight: Font.Normal
                                    font.letterSpacing: Theme.caption_spacing
                                    color: Theme.secondary_text
                                    horizontalAlignment: Text.AlignRight
                                    wrapMode: Text.NoWrap
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                    Accessible.ignored: !heading_line.visible
                                }
                            }

                            Repeater {
                                id: language_rows
                                model: menu.rows
                                onItemAdded: menu.measure_rows()
                                onItemRemoved: (index, item) => {
                                    menu.keep_focus(item);
                                    Qt.callLater(menu.measure_rows);
                                }

                                delegate: LanguageRow {
                                    id: language_row
                                    required property var model
                                    objectName: "language_row"
                                    row: model
                                    width: cells.width
                                    height: menu.cell_height(52, Math.max(52, implicitHeight))
                                    onImplicitHeightChanged: menu.measure_rows()
                                    onMin_widthChanged: menu.measure_rows()
                                    // The tag is read when the row is chosen.
                                    onClicked: menu.choose_language(row.tag)
                                    onActiveFocusChanged: if (activeFocus) menu.reveal(language_row)
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "scroll_indicator"
                    readonly property real area: menu.list_height
                    readonly property real whole: menu.list_preferred
                    visible: whole > area
                    x: 333
                    width: 4
                    height: visible ? Math.max(16, Math.fround(area * area / whole)) : 0
                    y: visible ? Math.fround(flick.contentY * (area - height) / (whole - area)) : 0
                    radius: Theme.pill_radius
                    color: Theme.scroll_thumb
                }
            }

            Item {
                id: footnote
                objectName: "footnote"
                y: Theme.menu_search_height + menu.list_height
                width: Theme.menu_width
                height: menu.footnote_height
                visible: height > 0

                Rectangle {
                    objectName: "footnote_rule"
                    width: Theme.menu_width
                    height: 1
                    color: Theme.border
                }
                Text {
                    id: footnote_text
                    objectName: "footnote_text"
                    x: 20
                    y: 10
                    width: 300
                    text: Strings.language_footnote
                    font.pixelSize: Theme.caption_size
                    font.weight: Font.Normal
                    font.letterSpacing: Theme.caption_spacing
                    color: Theme.secondary_text
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: !footnote.visible
                }
            }

            NoMatchBlock {
                id: no_match_block
                objectName: "no_match_block"
                visible: !menu.has_rows
                onVisibleChanged: if (!visible) menu.keep_focus(no_match_block)
                y: Theme.menu_search_height + menu.list_height + menu.footnote_height
                width: Theme.menu_width
                height: visible ? implicitHeight : 0
                title: menu.no_match_text
                onShow_all: menu.clear_query()
            }
        }
    }

    Component.onCompleted: focus_search()
}
