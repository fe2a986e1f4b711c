// The landing page "/": the title screen for a signed-out user; for a signed-in one, the dark
// stage with the jointed lamp that follows the pointer and the four creation cards.
import { useEffect, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import { Link, useNavigate } from "react-router";

import { StageBackdrop } from "../components/StageBackdrop.tsx";
import { useAuth } from "../lib/auth.tsx";
import { useTheme } from "../lib/theme.tsx";
import { REST_ANGLES, aimAt, type Angles } from "./landing-aim.ts";
import "./landing.css";

export type CardType = "image" | "comic" | "video" | "replacement";

export const CREATION_CARDS: readonly { type: CardType; title: string; description: string }[] = [
  { type: "image", title: "图片创作", description: "用文字或参考图生成图片。" },
  { type: "comic", title: "漫画创作", description: "从脚本到分镜，批量生成漫画。" },
  { type: "video", title: "漫剧创作", description: "从分镜到视频，逐段生成并合并。" },
  { type: "replacement", title: "视频换人", description: "标记原视频人物，替换为新角色。" },
];

/** How long the chosen card's transition plays before the projects page opens. */
export const CHOOSE_DELAY_MS = 1200;

export default function LandingPage() {
  const { user, loading } = useAuth();
  if (loading) return null;
  return user === null ? <TitleScreen /> : <Stage />;
}

function TitleScreen() {
  return (
    <div className="landing-title-screen">
      <StageBackdrop />
      <div className="landing-title-content">
        <h1 className="landing-title">落笔生格 一键成影</h1>
        <p className="landing-subtitle">释放笔尖灵感，跃入光影视界</p>
        <div className="landing-title-actions">
          <Link to="/register" className="btn btn-primary landing-register">
            注册
          </Link>
          <Link to="/login" className="btn landing-login">
            登录
          </Link>
        </div>
      </div>
    </div>
  );
}

function writeAngles(layer: HTMLElement | null, angles: Angles): void {
  if (!layer) return;
  layer.style.setProperty("--shoulder", `${angles.shoulder}deg`);
  layer.style.setProperty("--elbow", `${angles.elbow}deg`);
  layer.style.setProperty("--head", `${angles.head}deg`);
}

function Stage() {
  const { setTheme } = useTheme();
  const navigate = useNavigate();
  const [visible, setVisible] = useState(false);
  const [chosen, setChosen] = useState<CardType | null>(null);
  const stage = useRef<HTMLDivElement>(null);
  const lamp = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const aim = (x: number, y: number) => {
    const area = stage.current;
    if (!area) return;
    writeAngles(lamp.current, aimAt(x, y, area.getBoundingClientRect()));
  };
  const aimAtElement = (element: HTMLElement) => {
    const box = element.getBoundingClientRect();
    aim(box.left + box.width / 2, box.top + box.height / 2);
  };

  // Fade in from the first animation frame; leaving cancels the frame and a pending selection.
  useEffect(() => {
    const frame = requestAnimationFrame(() => setVisible(true));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer.current);
      timer.current = undefined;
    };
  }, []);

  // Follow the pointer, at most one aim per animation frame, until a card is chosen.
  useEffect(() => {
    if (chosen !== null) return;
    let point: { x: number; y: number } | null = null;
    let frame: number | undefined;
    const onMove = (event: PointerEvent) => {
      point = { x: event.clientX, y: event.clientY };
      if (frame !== undefined) return;
      frame = requestAnimationFrame(() => {
        frame = undefined;
        if (point) aim(point.x, point.y);
      });
    };
    window.addEventListener("pointermove", onMove);
    return () => {
      window.removeEventListener("pointermove", onMove);
      if (frame !== undefined) cancelAnimationFrame(frame);
    };
    // aim reads refs only
  }, [chosen]);

  const choose = (type: CardType, card: HTMLElement) => {
    if (chosen !== null || timer.current !== undefined) return;
    aimAtElement(card);
    setChosen(type);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      setTheme("light");
      navigate("/projects?tab=" + type);
    }, CHOOSE_DELAY_MS);
  };

  const lampStyle = {
    "--shoulder": `${REST_ANGLES.shoulder}deg`,
    "--elbow": `${REST_ANGLES.elbow}deg`,
    "--head": `${REST_ANGLES.head}deg`,
  } as CSSProperties;

  const classes = ["landing-stage", visible ? "landing-stage-visible" : "", chosen !== null ? "landing-stage-chosen" : ""];
  return (
    <div ref={stage} className={classes.filter(Boolean).join(" ")}>
      <div ref={lamp} className="lamp" style={lampStyle} aria-hidden="true">
        <img className="lamp-mount" src="/stage-spotlight/mount.webp" alt="" width={104} height={26} />
        <div className="lamp-upper">
          <img className="lamp-link-upper" src="/stage-spotlight/link.webp" alt="" width={25} height={88} />
          <div className="lamp-fore">
            <img className="lamp-link-fore" src="/stage-spotlight/link.webp" alt="" width={22} height={77} />
            <img className="lamp-bearing-elbow" src="/stage-spotlight/bearing.webp" alt="" width={30} height={38} />
            <div className="lamp-head">
              <div className="lamp-light">
                <div className="lamp-beam" />
                <div className="lamp-spot" />
              </div>
              <img className="lamp-head-image" src="/stage-spotlight/head.webp" alt="" width={48} height={60} />
              <img className="lamp-bearing-head" src="/stage-spotlight/bearing.webp" alt="" width={22} height={28} />
            </div>
          </div>
        </div>
        <img className="lamp-bearing-shoulder" src="/stage-spotlight/bearing.webp" alt="" width={34} height={43} />
      </div>

      <div className="landing-content">
        <div className="landing-heading">
          <h1 className="landing-stage-title">你只管挥洒创意</h1>
          <p className="landing-stage-subtitle">剩下的交给Drawlark</p>
        </div>
        <div className="landing-cards">
          {CREATION_CARDS.map((card) => (
            <CreationCard
              key={card.type}
              {...card}
              state={chosen === null ? "idle" : chosen === card.type ? "chosen" : "other"}
              onChoose={(element) => choose(card.type, element)}
              onFocusCard={(element) => {
                if (chosen === null) aimAtElement(element);
              }}
            />
          ))}
        </div>
      </div>
      <div className="landing-veil" aria-hidden="true" />
    </div>
  );
}

function CreationCard({
  type,
  title,
  description,
  state,
  onChoose,
  onFocusCard,
}: {
  type: CardType;
  title: string;
  description: string;
  state: "idle" | "chosen" | "other";
  onChoose(card: HTMLElement): void;
  onFocusCard(card: HTMLElement): void;
}) {
  const onPointerMove = (event: ReactPointerEvent<HTMLButtonElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    event.currentTarget.style.setProperty("--card-x", `${event.clientX - box.left}px`);
    event.currentTarget.style.setProperty("--card-y", `${event.clientY - box.top}px`);
  };
  return (
    <button
      type="button"
      className={`landing-card landing-card-${state}`}
      aria-label={"进入" + title}
      disabled={state !== "idle"}
      data-card-type={type}
      onPointerMove={onPointerMove}
      onFocus={(event) => onFocusCard(event.currentTarget)}
      onClick={(event) => onChoose(event.currentTarget)}
    >
      <span className="landing-card-light" aria-hidden="true" />
      <span className="landing-card-art" aria-hidden="true">
        <CardArt type={type} />
      </span>
      <span className="landing-card-title">{title}</span>
      <span className="landing-card-description">{description}</span>
      <span className="landing-card-enter">
        进入{title}
        <svg className="landing-card-arrow" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <path d="M3 8h10M9 4l4 4-4 4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </span>
    </button>
  );
}

/** The small drawing of a card's type. */
function CardArt({ type }: { type: CardType }) {
  const line = { fill: "none", stroke: "currentColor", strokeWidth: 2, strokeLinecap: "round", strokeLinejoin: "round" } as const;
  switch (type) {
    case "image":
      return (
        <svg viewBox="0 0 64 48" width="72" height="54">
          <rect x="4" y="4" width="56" height="40" rx="6" {...line} />
          <circle cx="46" cy="15" r="5" fill="currentColor" opacity="0.85" />
          <path d="M6 40c8-10 14-15 21-15s12 6 16 10c4-3 8-5 15-2v7H6z" fill="currentColor" opacity="0.35" />
        </svg>
      );
    case "comic":
      return (
        <svg viewBox="0 0 64 48" width="72" height="54">
          <rect x="4" y="4" width="26" height="19" rx="3" {...line} />
          <rect x="34" y="4" width="26" height="19" rx="3" {...line} />
          <rect x="4" y="25" width="26" height="19" rx="3" {...line} />
          <rect x="34" y="25" width="26" height="19" rx="3" {...line} />
          <path d="M8 19c4-5 7-7 10-7s6 3 8 5" {...line} opacity="0.7" />
          <circle cx="24" cy="10" r="2" fill="currentColor" opacity="0.7" />
          <circle cx="43" cy="15" r="5" {...line} />
          <path d="M41 14h0.5M45 14h0.5M41.5 17c1 1 2 1 3 0" {...line} strokeWidth={1.4} />
          <path d="M40 30h16a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-9l-4 3v-3h-3a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2z" {...line} strokeWidth={1.6} />
          <path d="M8 40l6-7 5 4 7-8" {...line} opacity="0.7" />
        </svg>
      );
    case "video":
      return (
        <svg viewBox="0 0 64 48" width="72" height="54">
          <rect x="6" y="18" width="52" height="26" rx="4" {...line} />
          <path d="M6.2 16 5.2 10.2a3 3 0 0 1 2.4-3.5L55.5 1.2a3 3 0 0 1 3.5 2.4l1 5.8z" {...line} />
          <path d="M18 8.6l6 6.2M32 6.4l6 6.2M46 4.2l6 6.2" {...line} />
          <path d="M28 25v12l10-6z" fill="currentColor" opacity="0.85" />
        </svg>
      );
    case "replacement":
      return (
        <svg viewBox="0 0 64 48" width="72" height="54">
          <circle cx="17" cy="15" r="7" {...line} />
          <path d="M5 42c0-8 5-13 12-13s12 5 12 13" {...line} />
          <circle cx="47" cy="15" r="7" fill="currentColor" opacity="0.35" />
          <path d="M35 42c0-8 5-13 12-13s12 5 12 13z" fill="currentColor" opacity="0.35" />
          <circle cx="32" cy="30" r="9" fill="currentColor" opacity="0.9" />
          <path d="M27.5 28h8l-2-2M36.5 32h-8l2 2" fill="none" stroke="#111" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      );
  }
}
