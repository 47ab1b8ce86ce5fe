import { memo } from "react";
import type { Rect } from "../lib/checks";
import { boxLabel, categoryColours, categoryOutlines, type CategoryId, type ReviewBox, type ReviewRecord } from "../lib/review";

interface ReviewPictureProps {
  record: ReviewRecord;
  /** The boxes to draw over the picture. */
  boxes: ReviewBox[];
  href: string;
  /**
   * The size to show the picture at, in CSS pixels: an <img> that the browser decodes off the
   * main thread (what a fast-scrolling grid needs) with the boxes in an SVG laid over it.
   */
  frame: { width: number; height: number };
}

export function Boxes({ boxes, w, h }: { boxes: ReviewBox[]; w: number; h: number }) {
  return boxes.map((box, i) => (
    <g key={i} className="review-box" data-category={box.category} data-tip={boxLabel(box)}>
      <BoxRects box={box} w={w} h={h} colour={box.category} />
    </g>
  ));
}

/** A box's two lines: an outline in a contrasting colour under the category's colour. */
export function BoxRects({ box, w, h, colour }: { box: Rect; w: number; h: number; colour: CategoryId }) {
  const place = { x: box.x * w, y: box.y * h, width: box.width * w, height: box.height * h };
  return (
    <>
      <rect className="review-box-outline" {...place} stroke={categoryOutlines[colour]} vectorEffect="non-scaling-stroke" />
      <rect className="review-box-line" {...place} stroke={categoryColours[colour]} vectorEffect="non-scaling-stroke" />
    </>
  );
}

/**
 * A thumbnail with its boxes drawn over it in an SVG whose units are the photo's pixels, so the
 * boxes sit on the picture at any size; their lines stay 2.5 px wide whatever the scale, over
 * an outline in a contrasting colour.
 */
export const ReviewPicture = memo(function ReviewPicture({ record, boxes, href, frame }: ReviewPictureProps) {
  const w = record.width > 0 ? record.width : 4;
  const h = record.height > 0 ? record.height : 3;
  return (
    <span className="review-frame" style={{ width: frame.width, height: frame.height }}>
      <img className="review-image" src={href} alt="" decoding="async" draggable={false} />
      <svg className="review-overlay" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" role="img" aria-label={record.path}>
        <Boxes boxes={boxes} w={w} h={h} />
      </svg>
    </span>
  );
});
