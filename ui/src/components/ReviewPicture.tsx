import { memo } from "react";
import { boxLabel, categoryColours, categoryOutlines, shownBoxes, type ReviewBox, type ReviewRecord } from "../lib/review";

interface ReviewPictureProps {
  record: ReviewRecord;
  /** The picture to show; `under` (already loaded elsewhere) shows while it loads. */
  href: string;
  under?: string;
  minConfidence: number;
  /**
   * The size to show the picture at, in CSS pixels. Given, the picture is an <img> that the
   * browser decodes off the main thread (what a fast-scrolling grid needs) with the boxes in an
   * SVG laid over it; without it, picture and boxes are one SVG that fits its container.
   */
  frame?: { width: number; height: number };
}

function Boxes({ boxes, w, h }: { boxes: ReviewBox[]; w: number; h: number }) {
  return boxes.map((box, i) => {
    const place = { x: box.x * w, y: box.y * h, width: box.width * w, height: box.height * h };
    return (
      <g key={i} className="review-box" data-category={box.category} data-tip={boxLabel(box)}>
        <rect className="review-box-outline" {...place} stroke={categoryOutlines[box.category]} vectorEffect="non-scaling-stroke" />
        <rect className="review-box-line" {...place} stroke={categoryColours[box.category]} vectorEffect="non-scaling-stroke" />
      </g>
    );
  });
}

/**
 * A photo with its boxes drawn over it in an SVG whose units are the photo's pixels, so the
 * boxes sit on the picture at any size; their lines stay 2.5 px wide whatever the scale, over
 * an outline in a contrasting colour.
 */
export const ReviewPicture = memo(function ReviewPicture({ record, href, under, minConfidence, frame }: ReviewPictureProps) {
  const w = record.width > 0 ? record.width : 4;
  const h = record.height > 0 ? record.height : 3;
  const boxes = shownBoxes(record, minConfidence);
  if (frame) {
    return (
      <span className="review-frame" style={{ width: frame.width, height: frame.height }}>
        <img className="review-image" src={href} alt="" decoding="async" draggable={false} />
        <svg className="review-overlay" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" role="img" aria-label={record.path}>
          <Boxes boxes={boxes} w={w} h={h} />
        </svg>
      </span>
    );
  }
  return (
    <svg className="review-picture" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="xMidYMid meet" role="img" aria-label={record.path}>
      {under && <image href={under} width={w} height={h} preserveAspectRatio="none" />}
      <image href={href} width={w} height={h} preserveAspectRatio="none" />
      <Boxes boxes={boxes} w={w} h={h} />
    </svg>
  );
});
