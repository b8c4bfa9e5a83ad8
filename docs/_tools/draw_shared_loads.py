"""Draws docs/_static/shared_loads.svg, the picture of how the vectorised
moving-filter loops share loads between the rows of a block (run by hand
when the picture changes; the SVG is committed)."""
import os

ROW_H, GAP, TOP, LANES, CELL = 24, 12, 78, 16, 7
BLUE, ORANGE, GREY = "#3b6fb6", "#e08a1e", "#555"


def row(x, y, fill, label):
    parts = ['<rect x="{}" y="{}" width="{}" height="{}" fill="none" stroke="{}"/>'.format(
        x, y, LANES * CELL, ROW_H, fill)]
    for lane in range(LANES):
        parts.append('<rect x="{}" y="{}" width="{}" height="{}" fill="{}" opacity="0.25" '
                     'stroke="white" stroke-width="0.5"/>'.format(
                         x + lane * CELL, y + 4, CELL, ROW_H - 8, fill))
    parts.append('<text x="{}" y="{}" font-size="12" fill="{}">{}</text>'.format(
        x + LANES * CELL + 6, y + 16, GREY, label))
    return parts


def panel(x0, title, subtitle, shared):
    parts = ['<text x="{}" y="24" font-size="15" font-weight="bold" fill="#222">{}</text>'.format(x0, title),
             '<text x="{}" y="44" font-size="12" fill="{}">{}</text>'.format(x0, GREY, subtitle)]
    inx, outx = x0, x0 + 250
    in_y = [TOP + i * (ROW_H + GAP) - (ROW_H + GAP) / 2 for i in range(7)]
    out_y = [TOP + i * (ROW_H + GAP) for i in range(5)]
    for i, y in enumerate(in_y):
        parts += row(inx, y, BLUE, "y{:+d}".format(i - 1) if i != 1 else "y")
    for j, y in enumerate(out_y):
        parts += row(outx, y, ORANGE, "out y{}".format("+{}".format(j) if j else ""))
    for j, y in enumerate(out_y):
        for i in (j, j + 1, j + 2):     # a window 3 lines tall: lines y+j-1 .. y+j+1
            sx, sy = inx + LANES * CELL + 52, in_y[i] + ROW_H / 2
            ex, ey = outx - 4, y + ROW_H / 2
            parts.append('<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="1.2" '
                         'marker-end="url(#arrow)"/>'.format(sx, sy, ex, ey, GREY))
            if not shared:
                mx, my = sx + (ex - sx) * 0.3, sy + (ey - sy) * 0.3
                parts.append('<circle cx="{}" cy="{}" r="3.5" fill="{}"/>'.format(mx, my, BLUE))
    if shared:
        for y in in_y:
            parts.append('<circle cx="{}" cy="{}" r="5" fill="{}"/>'.format(
                inx + LANES * CELL + 52, y + ROW_H / 2, BLUE))
    return parts


def main():
    width, height = 850, 362
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" '
             'viewBox="0 0 {0} {1}" font-family="sans-serif">'.format(width, height),
             '<defs><marker id="arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" '
             'markerHeight="6" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#555"/></marker></defs>',
             '<rect width="100%" height="100%" fill="white"/>']
    parts += panel(14, "One row at a time: 15 loads",
                   "each output row loads the 3 input lines of its window", shared=False)
    parts += panel(424, "A block of 5 rows: 7 loads",
                   "each input line is loaded once and added into every row it serves", shared=True)
    parts.append('<text x="14" y="{}" font-size="12" fill="{}">Rows along y of one plane of a '
                 '3x3x3 window; each box is one vector of 16 float32 voxels along x, each lane '
                 'its own output voxel.</text>'.format(height - 34, GREY))
    parts.append('<text x="14" y="{}" font-size="12" fill="{}">A dot is one load. Every row still '
                 'adds the same products in the same order, so the bits are those of the '
                 'sequential loop.</text>'.format(height - 14, GREY))
    parts.append("</svg>")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "_static", "shared_loads.svg")
    with open(path, "w") as handle:
        handle.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
